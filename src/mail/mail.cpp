// The mail engine: creation in its fixed order and the engine operations.
#include "mail/mail.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include "cron/cron.h"
#include "defence/greylist.h"
#include "defence/loginguard.h"
#include "foundation/asciicase.h"
#include "foundation/cp932.h"
#include "foundation/data.h"
#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/lifetime.h"
#include "foundation/repeatlog.h"
#include "mail/aliases.h"
#include "mail/delivery.h"
#include "mail/heldmail.h"
#include "mail/localdomains.h"
#include "mail/mailrun.h"
#include "mail/users.h"
#include "net/address.h"
#include "net/certinfo.h"
#include "net/tls.h"
#include "relay/lastlogin.h"
#include "relay/relaypolicy.h"
#include "store/tmp.h"

namespace pelmar {

namespace {

const TSjisText kUserRefused("MAIL-SERVER ERROR %s　( %s は無効です)");
const TSjisText kCronBoth("CRON 「キュー処理」及び「自動受信」は、下記の時間に処理されます。");
const TSjisText kCronQueue("CRON 「キュー処理」は、下記の時間に処理されます。");
const TSjisText kCronAutoMua("CRON 「自動受信」は、下記の時間に処理されます。");

}  // namespace

TMail::TMail(TLifetime* alive, TLog* log, const std::string& dataDir,
             const std::string& productName, const std::string& version,
             const std::string& mailConfPath, TSocketThreadBase* registry,
             std::shared_ptr<TDns> dns, const TMailServices* services, TMailRun* run)
    : version_(version),
      productName_(productName),
      alive_(alive),
      logSink_(log),
      registry_(registry),
      ownRun_(run != nullptr ? nullptr : std::make_unique<TMailRun>()),
      run_(run != nullptr ? run : ownRun_.get()),
      creator_(CurrentThreadNumber()) {
  run_->Dns.Set(std::move(dns));
  std::vector<std::string> errors;
  ReadOptions(dataDir, mailConfPath, errors);
  std::error_code ignored;
  std::filesystem::create_directories(option_->MailLogDir, ignored);
  log_ = std::make_unique<TOneLog>(logSink_, option_->MailLogDir + "mail", option_->LogLevel,
                                   option_->LogType);
  tlsFailures_ = std::make_unique<TRepeatLog>(*log_, TOneLog::kError);
  for (const std::string& error : errors) log_->Write(TOneLog::kError, creator_, error);

  addition_ = std::make_unique<TData>(DataDir() + "addition.dat", 1);
  replace_ = std::make_unique<TData>(DataDir() + "replace.dat", 2);
  hosts_ = std::make_unique<TData>(DataDir() + "hosts.conf", 5, true, TData::TForm::kHosts);
  for (const std::string& error : hosts_->Errors())
    log_->Write(TOneLog::kError, creator_, "MAIL-SERVER ERROR " + error);
  tmp_ = std::make_unique<TTmp>(DataDir());

  boxes_ = std::make_unique<TBoxList>(alive_, log_.get());
  boxes_->AddBox(kQueueName, "", TBoxKind::kQueue, option_->QueueDir);
  boxes_->AddBox(THeldMail::kBoxName, "", TBoxKind::kQueue, THeldMail::Dir(*option_));
  held_ = std::make_unique<THeldMail>(*this);
  MakeLoginGuard();
  if (Running() && option_->Greylisting != 0) {
    TGreylistPolicy policy;
    policy.Delay = option_->GreylistDelay;
    policy.V6Bits = option_->Ipv6PeerPrefix;
    greylist_ = std::make_unique<TGreylist>(DataDir() + TGreylist::kFileName, policy);
  }
  RegisterUsers();
  localDomains_ = std::make_unique<TLocalDomains>(*option_, ThisMachine());

  aliases_ = std::make_unique<TAliases>(
      alive_, log_.get(), [this](const std::string& member) { return GetBox(member) != nullptr; });
  aliases_->ReadAliasesConf(creator_, DataDir() + "aliases.conf");
  ProvideRoles();
  if (Running() && !run_->Recovered) {
    RecoverBoxes();
    run_->Recovered = true;
  }

  if (option_->PopBeforeSmtp > 0)
    lastLogin_ = std::make_unique<TLastLogin>(DataDir(), option_->PopBeforeSmtp, alive_);
  relay_ = std::make_unique<TRelayPolicy>(option_->AllowHosts, option_->DenyHosts,
                                          option_->Order == TOrder::DenyAllow, lastLogin_.get());

  delivery_ = std::make_unique<TDelivery>(*this, *run_, creator_);
  if (Running()) MakeTlsContexts();
  if (Running() && services) StartServices(*services);
  if (Running()) StartScanner();
  LogSchedule();
}

TMail::~TMail() {
  StopServing();
  if (scanner_.joinable()) scanner_.join();
  WaitForServers();
  boxes_.reset();
  if (rulesChanged_) {
    std::unique_lock<std::shared_mutex> guard(rulesLock_);
    addition_->Save();
    replace_->Save();
  }
  addition_.reset();
  replace_.reset();
  hosts_.reset();
  aliases_.reset();
  option_.reset();
  lastLogin_.reset();
  tlsFailures_.reset();
  log_.reset();
  tmp_.reset();
}

void TMail::ReadOptions(const std::string& dataDir, const std::string& mailConfPath,
                        std::vector<std::string>& errors) {
  option_ = std::make_unique<TMailOption>(dataDir);
  ReadMailConf(*option_, mailConfPath, errors);
  for (std::string* path :
       {&option_->MailDir, &option_->QueueDir, &option_->MailLogDir, &option_->TlsCertFile,
        &option_->TlsKeyFile, &option_->TlsCaFile, &option_->AcmeWebroot, &option_->SrsSecretFile})
    *path = InDataDir(option_->DataDir, *path);
}

void TMail::RegisterUsers() {
  std::vector<std::string> errors;
  std::vector<TUserLine> users = ReadUserConf(DataDir() + "user.conf", errors);
  for (const std::string& error : errors)
    log_->Write(TOneLog::kError, creator_, "MAIL-SERVER ERROR " + error);
  for (const TUserLine& user : users) {
    if (auto refusal = CheckPassword(user.name, user.password)) {
      log_->Write(TOneLog::kError, creator_,
                  Format(kUserRefused.c_str(), refusal->c_str(), user.name.c_str()));
      continue;
    }
    boxes_->AddBox(user.name, user.password, TBoxKind::kUser, option_->MailDir + user.name + "/");
  }
}

// "postmaster" (RFC 5321) and "abuse" (RFC 2142) reach someone on every
// system: where no user or alias has the name, an alias of the user that
// Postmaster names or else of the first user, and while there is no user a
// box of its own (no login), so that no mail for them is refused or lost.
void TMail::ProvideRoles() {
  const TOneBox* target = nullptr;
  if (!option_->Postmaster.empty()) {
    target = GetBox(option_->Postmaster);
    if (!target || target == GetQueue()) {
      target = nullptr;
      log_->Write(TOneLog::kError, creator_,
                  Format("MAIL-SERVER ERROR Postmaster=%s names no user; the first user "
                         "gets the mail of postmaster and abuse",
                         option_->Postmaster.c_str()));
    }
  }
  for (int i = 0; !target && i < boxes_->Count(); ++i)
    if (boxes_->Box(i)->Kind() == TBoxKind::kUser) target = boxes_->Box(i);
  for (const char* role : {"postmaster", "abuse"}) {
    if (aliases_->FindAlias(AsciiUpper(role)) || boxes_->FindBox(role)) continue;
    const std::string ownDir = option_->MailDir + role + "/";
    if (target) {
      roles_.push_back(std::make_unique<TOneAliases>(AsciiUpper(role)));
      roles_.back()->AddMember(target->Name());
      log_->Write(TOneLog::kNormal, creator_,
                  Format("MAIL-SERVER %s reaches %s", role, target->Name().c_str()));
    }
    // The box it had before there was a user stays in view with its mail;
    // new mail goes to the alias, which delivery looks up first.
    std::error_code ignored;
    if (!target || std::filesystem::is_directory(ownDir, ignored))
      boxes_->AddBox(role, "no", TBoxKind::kUser, ownDir);
  }
}

// Copies a crash left uncommitted are removed; queue entries it left being
// sent are ready again, so that they are delivered exactly once. Each box
// recovers in the scan that builds its index, at its first use or when the
// scanner comes to it, so the listeners open whatever the store holds. A LOGIN
// left by a crash is stale only here: a stopped form (the window's, `pelmar
// check`) may look at boxes whose sessions another process on the data
// directory serves.
void TMail::MakeLoginGuard() {
  TLoginPolicy policy{option_->LoginFailures, option_->LoginFailureWindow, option_->LoginBlockTime,
                      option_->LoginBlockMax, option_->Ipv6PeerPrefix};
  logins_ = std::make_unique<TLoginGuard>(
      DataDir() + TLoginGuard::kFileName, policy,
      [this](const std::string& source) {
        std::optional<TAddress> address = TAddress::Parse(source);
        return address && relay_->TrustsHost(*address);
      },
      [this](const std::string& line) {
        log_->Write(TOneLog::kNormal, CurrentThreadNumber(), line);
      });
}

// Copies a crash left uncommitted are removed; queue entries it left being
// sent are ready again, so that they are delivered exactly once. Each box
// recovers in the scan that builds its index, at its first use or when the
// scanner comes to it, so the listeners open whatever the store holds. A LOGIN
// left by a crash is stale only here: a stopped form (the window's, `pelmar
// check`) may look at boxes whose sessions another process on the data
// directory serves.
void TMail::RecoverBoxes() {
  for (int i = 0; i < boxes_->Count(); ++i) {
    boxes_->Box(i)->LoginLock(false);
    boxes_->Box(i)->RecoverAtFirstScan(creator_);
  }
}

// The queue first: its thread lists it at its first turn.
void TMail::StartScanner() {
  try {
    scanner_ = std::thread([this] {
      for (int i = 0; i < boxes_->Count() && alive_->Alive(); ++i) boxes_->Box(i)->Scan();
    });
  } catch (const std::system_error&) {
    // Without the thread each box is scanned at its first use.
  }
}

// Read at every engine creation, so that a restart takes a renewed certificate.
void TMail::MakeTlsContexts() {
  std::string error;
  const TMailOption& o = *option_;
  serverTls_ = std::make_shared<TServerTls>();
  if (!ServerCertificateFiles(o).Empty()) ReloadServerTls();
  clientTls_ = TTlsContext::Client(o.TlsCaFile, error);
  if (!clientTls_) {
    log_->Write(TOneLog::kError, creator_, "MAIL-SERVER ERROR TLS " + error);
    clientTls_ = TTlsContext::Client("", error);
  }
}

bool TMail::ReloadServerTls() {
  const TCertificateFiles files = ServerCertificateFiles(*option_);
  std::string error;
  std::shared_ptr<const TTlsContext> context = TTlsContext::Server(files.Chain, files.Key, error);
  if (!context) {
    log_->Write(TOneLog::kError, "MAIL-SERVER ERROR TLS not available: " + error);
    return false;
  }
  const bool renewed = serverTls_->Current() != nullptr;
  serverTls_->Replace(std::move(context));
  const std::optional<TCertificateInfo> info = ReadCertificateFile(files.Chain);
  {
    std::lock_guard<std::mutex> guard(certificateLock_);
    certificate_.NotAfter = info ? info->NotAfter : 0;
    certificate_.Acme = files.Acme;
  }
  if (renewed)
    log_->Write(TOneLog::kNormal, "MAIL-SERVER TLS certificate " + files.Chain + " loaded");
  const time_t now = std::time(nullptr);
  // The ACME client warns of its own certificates when it fails to renew them.
  if (info && !files.Acme && ExpiresSoon(*info, now))
    log_->Write(TOneLog::kError,
                Format("MAIL-SERVER ERROR TLS certificate %s %s %s", files.Chain.c_str(),
                       info->NotAfter <= now ? "expired on" : "expires on",
                       CertificateDate(info->NotAfter).c_str()));
  return true;
}

bool TMail::TCertificateState::ExpiryWarned(time_t now) const {
  TCertificateInfo info;
  info.NotAfter = NotAfter;
  return NotAfter != 0 && ExpiresSoon(info, now) && (!Acme || !Problem.empty());
}

TMail::TCertificateState TMail::CertificateState() const {
  std::lock_guard<std::mutex> guard(certificateLock_);
  return certificate_;
}

void TMail::SetCertificateProblem(const std::string& problem) {
  std::lock_guard<std::mutex> guard(certificateLock_);
  certificate_.Problem = problem;
}

std::shared_ptr<const TTlsContext> TMail::ServerTls() const {
  return serverTls_ ? serverTls_->Current() : nullptr;
}

void TMail::StartServices(const TMailServices& services) {
  const TMailOption& o = *option_;
  // Ports the former engine listened on and this one does not are closed.
  run_->Sockets.BeginRound();
  StartListeners("SMTP-SERVER", "SMTP", o.SmtpBindAddr, o.SmtpPort, TListenMode::kPlain,
                 services.StartSmtp);
  if (o.SmtpsPort > 0)
    StartListeners("SMTP-SERVER", "SMTPS", o.SmtpBindAddr, o.SmtpsPort, TListenMode::kTls,
                   services.StartSmtp);
  if (o.SubmissionPort > 0)
    StartListeners("SMTP-SERVER", "submission", o.SmtpBindAddr, o.SubmissionPort,
                   TListenMode::kSubmission, services.StartSmtp);
  StartListeners("POP3-SERVER", "POP3", o.Pop3BindAddr, o.Pop3Port, TListenMode::kPlain,
                 services.StartPop3);
  if (o.Pop3sPort > 0)
    StartListeners("POP3-SERVER", "POP3S", o.Pop3BindAddr, o.Pop3sPort, TListenMode::kTls,
                   services.StartPop3);
  StartListeners("IMAP-SERVER", "IMAP", o.ImapBindAddr, o.ImapPort, TListenMode::kPlain,
                 services.StartImap);
  // IMAPS is on by default, so it waits for TLS to be set up.
  const bool tlsSetUp = !o.TlsCertFile.empty() || !o.TlsKeyFile.empty();
  if (o.ImapsPort > 0 && tlsSetUp)
    StartListeners("IMAP-SERVER", "IMAPS", o.ImapBindAddr, o.ImapsPort, TListenMode::kTls,
                   services.StartImap);
  run_->Sockets.EndRound();
  if (services.StartAutoMua) autoMua_ = services.StartAutoMua(*this);
  if (services.StartQueue) queue_ = services.StartQueue(*this);
  if (queue_) run_->Queue.Name(queue_.get());
  if (!o.AcmeNames.empty() && o.AcmeAcceptTerms == 0)
    log_->Write(TOneLog::kError, creator_,
                "ACME-CLIENT ERROR AcmeNames is set, but the CA's terms are not accepted "
                "(AcmeAcceptTerms=1): no certificate is asked for");
  if (services.StartAcme && AcmeOn(o)) acme_ = services.StartAcme(*this);
}

// The listeners see the flag within their accept poll; the queue thread and
// the scheduler end their workers as they do at a stop. The queue is no
// longer named before it goes: its own deliveries still commit returns
// while it ends.
void TMail::StopServing() {
  EndServing();
  listening_.WaitNone();
  acme_.reset();
  autoMua_.reset();
  run_->Queue.Withdraw(queue_.get());
  queue_.reset();
}

std::shared_ptr<TDns> TMail::Dns() const { return run_->Dns.Get(); }

TListenSockets& TMail::ListenSockets() const { return run_->Sockets; }

void TMail::StartListeners(const char* name, const char* kind,
                           const std::vector<std::string>& addresses, int port, TListenMode mode,
                           const TStartListener& start) {
  if (!start) return;
  for (const std::string& address : addresses) {
    TListenerState state{kind, address, port, TTransport::Tcp, 0, {}};
    // A TLS port without a certificate would only refuse every client,
    // unless the ACME client is about to get one.
    if (mode == TListenMode::kTls && !ServerTls() && !AcmeOn(*option_)) {
      state.Reason = "no usable TLS certificate and key (TlsCertFile, TlsKeyFile)";
    } else {
      runningServers_.Add();
      const std::error_code error = start(*this, address, port, mode);
      if (error) {
        runningServers_.Done();
        state.Error = error.value();
        state.Reason = error.message();
      }
    }
    log_->Write(TOneLog::kNormal, creator_,
                Format("%s %s. [%s:%d(TCP)]", name, state.Up() ? "Started" : "Faild",
                       address.c_str(), port));
    listeners_.push_back(std::move(state));
  }
}

void TMail::LogSchedule() {
  TCron cron(DataDir());
  if (!cron.Present()) return;
  const TSjisText* text = nullptr;
  if (option_->QueueAlways != 0 && option_->AutoMuaAlways != 0) text = &kCronBoth;
  else if (option_->QueueAlways != 0) text = &kCronQueue;
  else if (option_->AutoMuaAlways != 0) text = &kCronAutoMua;
  if (!text) return;
  log_->Write(TOneLog::kNormal, creator_, text->str());
  log_->Write(TOneLog::kNormal, creator_, cron.TimesText());
}

void TMail::WaitForServers() { runningServers_.WaitNone(); }

bool TMail::IsLocalDomain(std::string_view address) const {
  size_t at = address.rfind('@');
  return at == std::string_view::npos || localDomains_->Contains(address.substr(at + 1));
}

TOneBox* TMail::GetBox(std::string_view address) const {
  if (!IsLocalDomain(address)) return GetQueue();
  std::string local(address.substr(0, address.find('@')));
  TOneBox* box = boxes_->FindBox(local);
  // A local part never selects the queue: that would queue local mail.
  return box && box->Kind() == TBoxKind::kUser ? box : nullptr;
}

TOneBox* TMail::GetQueue() const { return boxes_->FindBox(kQueueName); }

std::optional<std::string> TMail::CheckPassword(std::string_view user,
                                                std::string_view password) const {
  // The `pelmar::` is needed: inside the class the plain name finds this two-argument member and
  // hides the free function.
  return pelmar::CheckPassword(*option_, user, password);
}

void TMail::QueueDisposal() {
  if (queue_) queue_->RequestPass();
}

void TMail::AutoMuaDisposal() {
  if (autoMua_) autoMua_->RequestPass();
}

const TOneAliases* TMail::AliasOf(std::string_view address) const {
  if (!IsLocalDomain(address)) return nullptr;
  const std::string name = AsciiUpper(std::string(address.substr(0, address.find('@'))));
  if (const TOneAliases* alias = aliases_->FindAlias(name)) return alias;
  for (const auto& role : roles_)
    if (role->Name() == name) return role.get();
  return nullptr;
}

}  // namespace pelmar
