// The mail engine: creation in its fixed order, the engine operations and
// local delivery of one message to mailboxes, files and the queue.
#include "mail/mail.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>

#include "cron/cron.h"
#include "foundation/cp932.h"
#include "foundation/data.h"
#include "foundation/file.h"
#include "defence/greylist.h"
#include "defence/loginguard.h"
#include "mail/heldmail.h"
#include "foundation/format.h"
#include "foundation/repeatlog.h"
#include "foundation/template.h"
#include "mail/aliases.h"
#include "mail/appendlocks.h"
#include "mail/localdomains.h"
#include "mail/mailrun.h"
#include "mail/stamp.h"
#include "mail/users.h"
#include "mailauth/arc.h"
#include "mailauth/dkimkeys.h"
#include "mailauth/srs.h"
#include "net/certinfo.h"
#include "net/address.h"
#include "net/tls.h"
#include "relay/lastlogin.h"
#include "relay/relaypolicy.h"
#include "store/tmp.h"
#include "store/userfolders.h"

namespace pelmar {

namespace {

const TSjisText kUserRefused("MAIL-SERVER ERROR %s　( %s は無効です)");
const TSjisText kNotLocalUser("MAIL-SAVE ERROR %s は、ローカルユーザではありません。");
const TSjisText kCronBoth("CRON 「キュー処理」及び「自動受信」は、下記の時間に処理されます。");
const TSjisText kCronQueue("CRON 「キュー処理」は、下記の時間に処理されます。");
const TSjisText kCronAutoMua("CRON 「自動受信」は、下記の時間に処理されます。");

constexpr int kCopyBlock = 32767;
constexpr auto kServerWaitStep = std::chrono::milliseconds(10);

std::string ToUpper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string ToLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The system's millisecond tick, 32 bits.
uint32_t Tick() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

unsigned RandomBelow(unsigned limit) {
  // One generator for all threads: seeding one for each session's thread
  // costs more than the rest of stamping its message.
  static std::mutex lock;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> guard(lock);
  return std::uniform_int_distribution<unsigned>(0, limit - 1)(generator);
}

// A file member needs a directory besides the root: "/name" would write at
// the root of the file system.
bool HasDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash != std::string::npos && path.find_first_not_of('/') < slash;
}

// The addresses of a recipient text: a queued group joins them with ';'.
std::vector<std::string> SplitRecipients(const std::string& text) {
  std::vector<std::string> out;
  for (size_t from = 0;;) {
    size_t semi = text.find(';', from);
    out.push_back(text.substr(from, semi - from));
    if (semi == std::string::npos) return out;
    from = semi + 1;
  }
}

bool CopyFileTo(int from, int to) {
  std::vector<char> block(kCopyBlock);
  for (;;) {
    ssize_t got = ::read(from, block.data(), block.size());
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(to, block.data() + done, static_cast<size_t>(got - done));
      if (put < 0) return false;
      done += put;
    }
  }
}

}  // namespace

TMail::TMail(std::atomic<int>* alive, TLog* log, const std::string& dataDir,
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
  tmp_ = std::make_unique<TTmp>(alive_, DataDir());

  boxes_ = std::make_unique<TBoxList>(alive_, log_.get());
  boxes_->AddBox(kQueueName, "", TBoxKind::kQueue, option_->QueueDir);
  boxes_->AddBox(THeldMail::kBoxName, "", TBoxKind::kQueue, THeldMail::Dir(*option_));
  held_ = std::make_unique<THeldMail>(*this);
  MakeLoginGuard();
  if (Running() && option_->Greylisting != 0) {
    TGreylistPolicy policy;
    policy.Delay = option_->GreylistDelay;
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

  if (option_->DkimSign != 0) LoadDkimKeys();
  LoadSrsSecret();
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
    if (aliases_->FindAlias(ToUpper(role)) || boxes_->FindBox(role)) continue;
    const std::string ownDir = option_->MailDir + role + "/";
    if (target) {
      roles_.push_back(std::make_unique<TOneAliases>(ToUpper(role)));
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
                      option_->LoginBlockMax};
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
      for (int i = 0; i < boxes_->Count() && alive_->load(); ++i) boxes_->Box(i)->Scan();
    });
  } catch (const std::system_error&) {
    // Without the thread each box is scanned at its first use.
  }
}

// Read at every engine creation, so that a restart takes a renewed certificate.
void TMail::MakeTlsContexts() {
  std::string error;
  const TMailOption& o = *option_;
  serverTls_ = std::make_unique<TServerTls>();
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
  while (listening_.load() > 0) std::this_thread::sleep_for(kServerWaitStep);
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
      ++runningServers_;
      const std::error_code error = start(*this, address, port, mode);
      if (error) {
        --runningServers_;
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

void TMail::WaitForServers() {
  while (runningServers_.load() > 0) std::this_thread::sleep_for(kServerWaitStep);
}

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
  return pelmar::CheckPassword(*option_, user, password);
}

void TMail::QueueDisposal() {
  if (queue_) queue_->RequestPass();
}

void TMail::AutoMuaDisposal() {
  if (autoMua_) autoMua_->RequestPass();
}

bool TMail::Reaches(const std::string& member) const {
  if (member.empty() || member[0] == '|') return false;  // program members deliver nothing
  return member[0] == '/' || GetBox(member) != nullptr;
}

const TOneAliases* TMail::AliasOf(std::string_view address) const {
  if (!IsLocalDomain(address)) return nullptr;
  const std::string name = ToUpper(std::string(address.substr(0, address.find('@'))));
  if (const TOneAliases* alias = aliases_->FindAlias(name)) return alias;
  for (const auto& role : roles_)
    if (role->Name() == name) return role.get();
  return nullptr;
}

std::optional<std::string> TMail::SrsOriginal(std::string_view address) const {
  if (!srs_ || address.find('@') == std::string_view::npos || !IsLocalDomain(address))
    return std::nullopt;
  return srs_->Reverse(address, std::time(nullptr));
}

bool TMail::Deliverable(std::string_view address) const {
  const TOneAliases* alias = AliasOf(address);
  if (!alias) return GetBox(address) != nullptr || SrsOriginal(address).has_value();
  const auto& members = alias->Members();
  return !RefusedMember(address) &&
         std::any_of(members.begin(), members.end(),
                     [this](const std::string& m) { return Reaches(m); });
}

std::optional<std::string> TMail::RefusedMember(std::string_view address) const {
  const TOneAliases* alias = AliasOf(address);
  if (!alias) return std::nullopt;
  for (const std::string& member : alias->Members())
    if (member[0] == '/' && !HasDirectory(member)) return member;
  return std::nullopt;
}

TSaveResult TMail::LocalDelivery(unsigned thread, const TDf& envelope, TSavedCopies& saved,
                                 const std::string& messageFile, bool stamp) {
  TReached reached;
  reached.Saved = std::move(saved);
  TSaveResult result = Deliver(thread, envelope, reached, messageFile, stamp);
  saved = std::move(reached.Saved);
  return result;
}

TSaveResult TMail::Deliver(unsigned thread, const TDf& envelope, TReached& reached,
                           const std::string& messageFile, bool stamp) {
  const TOneAliases* alias = AliasOf(envelope.To);
  if (!alias) {
    if (std::optional<std::string> original = SrsOriginal(envelope.To)) {
      log_->Write(TOneLog::kNormal, thread,
                  Format("MAIL-SERVER SRS %s -> %s", envelope.To.c_str(), original->c_str()));
      return SaveCopy(thread, envelope, *original, reached, messageFile, stamp);
    }
    return SaveCopy(thread, envelope, envelope.To, reached, messageFile, stamp);
  }
  const TDf forwarded = Forwarded(envelope);
  bool any = false;
  for (const std::string& member : alias->Members()) {
    log_->Write(TOneLog::kNormal, thread,
                Format("MAIL-SERVER Aliases %s -> %s", envelope.To.c_str(), member.c_str()));
    if (!Reaches(member)) continue;
    any = true;
    if (member[0] == '/') {
      if (std::find(reached.Files.begin(), reached.Files.end(), member) != reached.Files.end())
        continue;
      // The member is the absolute path of the file.
      if (!AppendToFile(thread, envelope, messageFile, member)) return TSaveResult::kError;
      reached.Files.push_back(member);
      continue;
    }
    const TDf& copy = GetBox(member) == GetQueue() ? forwarded : envelope;
    TSaveResult result = SaveCopy(thread, copy, member, reached, messageFile, stamp);
    if (result != TSaveResult::kSaved) return result;
  }
  // Accepting it would answer for a message that is stored nowhere.
  if (!any) {
    log_->Write(TOneLog::kError, thread,
                Format("MAIL-SAVE ERROR %s has no member to deliver to", envelope.To.c_str()));
    return TSaveResult::kError;
  }
  return TSaveResult::kSaved;
}

TDf TMail::Forwarded(const TDf& envelope) const {
  TDf copy = envelope;
  if (IsLocalDomain(envelope.From)) return copy;  // the office's own mail, or a bounce
  const std::string domain = ToLower(envelope.To.substr(envelope.To.rfind('@') + 1));
  copy.ForwardedBy = domain;
  if (srs_) copy.From = srs_->Forward(envelope.From, domain, std::time(nullptr));
  return copy;
}

// A box, or an address of the queue, that the message has reached already
// gets no second copy (however often and in whatever letter case it was
// named); a queued group keeps only its addresses not reached yet.
TSaveResult TMail::SaveCopy(unsigned thread, const TDf& envelope, const std::string& recipient,
                            TReached& reached, const std::string& messageFile, bool stamp) {
  TOneBox* box = GetBox(recipient);
  if (!box) {
    log_->Write(TOneLog::kError, thread, Format(kNotLocalUser.c_str(), recipient.c_str()));
    return TSaveResult::kError;
  }
  TDf copy = envelope;
  if (box == GetQueue()) {
    copy.To.clear();
    for (const std::string& address : SplitRecipients(recipient)) {
      std::string key = ToUpper(address);
      if (std::find(reached.Queued.begin(), reached.Queued.end(), key) != reached.Queued.end())
        continue;
      reached.Queued.push_back(std::move(key));
      if (!copy.To.empty()) copy.To += ';';
      copy.To += address;
    }
    if (copy.To.empty()) return TSaveResult::kSaved;
  } else {
    if (envelope.Junk) {
      if (TOneBox* junk = box->Folders().Find(kJunkFolder)) box = junk;
    }
    if (std::find(reached.Boxes.begin(), reached.Boxes.end(), box) != reached.Boxes.end())
      return TSaveResult::kSaved;
    reached.Boxes.push_back(box);
    copy.To = recipient;
  }
  std::string base;
  TSaveResult result = box->SaveMail(thread, this, base, messageFile, stamp, copy);
  if (!base.empty()) reached.Saved.Add(box, base);
  return result;
}

bool TMail::CommitSaved(TSavedCopies& saved) {
  const std::vector<TSavedCopy> copies = saved.Copies();
  if (!saved.Commit()) return false;
  for (const TSavedCopy& copy : copies) NoticeQueued(copy.Box, copy.Base);
  return true;
}

size_t TMail::CommitEach(TSavedCopies& saved) {
  size_t committed = 0;
  for (TSavedCopies& one : saved.Split()) committed += CommitSaved(one) ? 1 : 0;
  return committed;
}

void TMail::NoticeQueued(const TOneBox* box, const std::string& base) {
  if (box == GetQueue()) run_->Queue.Queued(base);
}

TSaveResult TMail::DeliverMessage(unsigned thread, const std::vector<TDf>& envelopes,
                                  const std::string& messageFile, bool stamp) {
  TReached reached;
  TSaveResult result = TSaveResult::kSaved;
  for (const TDf& envelope : envelopes) {
    result = Deliver(thread, envelope, reached, messageFile, stamp);
    if (result != TSaveResult::kSaved) break;
  }
  // A message that did not reach every recipient goes with `reached`.
  if (result != TSaveResult::kSaved) return result;
  return CommitSaved(reached.Saved) ? TSaveResult::kSaved : TSaveResult::kIoError;
}

bool TMail::StampMail(const TDf& envelope, const std::string& source, bool userBox,
                      const TWrite& write, TStamped& out) {
  THeaderMarks marks = ScanHeader(source, alive_);
  // Stamping by an incomplete scan would turn the header into body text.
  if (marks.Stopped) return false;
  std::string shortId = ShortId(Tick());
  std::string longId =
      LongId(shortId, static_cast<double>(std::time(nullptr)), RandomBelow(10000000));
  TTemplateValues values;
  const std::string addr = ReceivedAddress(envelope.Addr);
  values.Addr = addr;
  values.Date = envelope.Date;
  const std::string from = ReceivedFrom(envelope);
  values.Host = from;
  values.Id = shortId;
  values.Product = productName_;
  values.Server = option_->ServerName;
  values.To = envelope.To;
  values.Version = version_;
  values.With = envelope.With;
  std::string received = ExpandTemplate(ReceivedWithTls(option_->Received, envelope.Tls), values);
  std::string lines = StampedLines(envelope, marks, userBox, received, longId, option_->ServerName);
  // Signed last, over the stamped header, as the receiving host sees it.
  if (!userBox && envelope.Sign && dkimKeys_)
    lines.insert(0, SignMessage(*dkimKeys_, lines, source, std::time(nullptr)));
  // A forwarded copy is sealed over the same header, its results kept for the next host.
  if (!userBox && !envelope.ForwardedBy.empty() && dkimKeys_)
    lines.insert(0, SealMessage(*dkimKeys_, envelope.ForwardedBy, option_->ServerName, lines,
                                source, std::time(nullptr)));
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0 && write(lines.data(), lines.size());
  std::vector<char> block(kCopyBlock);
  while (ok) {
    ssize_t got = ::read(in, block.data(), block.size());
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    ok = write(block.data(), static_cast<size_t>(got));
  }
  if (in >= 0) ::close(in);
  if (!ok) return false;
  out.LongId = longId;
  out.ShortId = shortId;
  return true;
}

void TMail::LoadDkimKeys() {
  std::vector<std::string> problems;
  auto keys = std::make_unique<TDkimKeys>();
  keys->Load(DataDir(), problems);
  for (const std::string& problem : problems)
    log_->Write(TOneLog::kError, creator_, "MAIL-SERVER ERROR DKIM key " + problem);
  for (const TDkimSigningKey& key : keys->All())
    log_->Write(
        TOneLog::kNormal, creator_,
        Format("MAIL-SERVER DKIM key %s._domainkey.%s", key.Selector.c_str(), key.Domain.c_str()));
  if (!keys->Empty()) dkimKeys_ = std::move(keys);
}

void TMail::LoadSrsSecret() {
  std::string error;
  std::string secret = pelmar::LoadSrsSecret(option_->SrsSecretFile, error);
  if (secret.empty()) {
    log_->Write(TOneLog::kError, creator_,
                "MAIL-SERVER ERROR SRS " + error + "; forwarded mail keeps its sender");
    return;
  }
  srs_ = std::make_unique<TSrs>(std::move(secret));
}

bool TMail::AppendToFile(unsigned thread, const TDf& envelope, const std::string& messageFile,
                         const std::string& path) {
  bool ok = false;
  std::error_code error;
  if (HasDirectory(path) &&
      (std::filesystem::create_directories(path.substr(0, path.rfind('/')), error) || !error)) {
    std::lock_guard<std::mutex> guard(run_->AppendLocks.Lock(path));
    int to = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int from = ::open(messageFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (to >= 0 && from >= 0) ok = CopyFileTo(from, to) && ::fsync(to) == 0;
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
  }
  log_->Write(TOneLog::kNormal, thread,
              Format("APPEND host=%s[%s] from=<%s> to=<%s> id=%s size=%d state=%s (%s)",
                     envelope.Host.c_str(), envelope.Addr.c_str(), envelope.From.c_str(),
                     envelope.To.c_str(), envelope.ShortId().c_str(), envelope.Size,
                     ok ? "seccess" : "error", path.c_str()));
  return ok;
}

}  // namespace pelmar
