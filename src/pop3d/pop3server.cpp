// The POP3 server dialogue: greeting, command table, login and the
// transaction commands.
#include "pop3d/pop3server.h"

#include <algorithm>

#include "foundation/date.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/template.h"
#include "defence/loginguard.h"
#include "mail/mail.h"
#include "mail/users.h"
#include "net/socket.h"
#include "pop3d/pop3message.h"
#include "relay/lastlogin.h"

namespace pelmar {
namespace {

constexpr const char* kPrefix = "POP3-SERVER";

// Milliseconds of the steady clock cut to `unsigned`, so with 32 bits the value wraps after about
// 49.7 days. It is no time of day; it only helps to make the APOP stamp differ between sessions.
unsigned TickCount() {
  using namespace std::chrono;
  return static_cast<unsigned>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

namespace {
using TPhase = TPop3Server::TPhase;
constexpr unsigned kInAuthorization = PhaseBit(TPhase::kAuthorization);
constexpr unsigned kInUserGiven = PhaseBit(TPhase::kUserGiven);
constexpr unsigned kInTransaction = PhaseBit(TPhase::kTransaction);
constexpr unsigned kInAnyPhase = kInAuthorization | kInUserGiven | kInTransaction;
}  // namespace

// The dialogue, tried in this order; only as many characters of a line
// count as the verb has ("TOP" three, so TOPS is TOP; USERS is USER). QUIT
// is taken in every phase; which of USER and APOP opens a login also
// depends on the Apop option (see Allowed).
const TPop3Server::TCommandEntry TPop3Server::kCommands[] = {
    {"USER", "user", kInAuthorization, &TPop3Server::User},
    {"PASS", "pass", kInUserGiven, &TPop3Server::Pass},
    {"QUIT", "quit", kInAnyPhase, &TPop3Server::Quit},
    {"STAT", "stat", kInTransaction, &TPop3Server::Stat},
    {"LIST", "list", kInTransaction, &TPop3Server::List},
    {"RETR", "retr", kInTransaction, &TPop3Server::Retr},
    {"DELE", "dele", kInTransaction, &TPop3Server::Dele},
    {"NOOP", "noop", kInTransaction, &TPop3Server::Noop},
    {"TOP", "top", kInTransaction, &TPop3Server::Top},
    {"UIDL", "uidl", kInTransaction, &TPop3Server::Uidl},
    {"RSET", "rset", kInTransaction, &TPop3Server::Rset},
    {"APOP", "apop", kInAuthorization, &TPop3Server::Apop},
    {"CHPS", "chps", kInTransaction, &TPop3Server::Chps},
    {"CAPA", "capa", kInAnyPhase, &TPop3Server::Capa},
    {"STLS", "stls", kInAuthorization, &TPop3Server::Stls},
};

std::error_code StartPop3Server(TMail& mail, const std::string& address, int port,
                                TListenMode mode) {
  return TServerSession::Start(std::make_unique<TPop3Server>(mail), address, port, mode);
}

// The log level is read once here, so a session keeps its way of sending (see SendText) even if
// the level changes while it runs.
TPop3Server::TPop3Server(TMail& mail)
    : TServerSession(mail, kPrefix, &TMailOption::Pop3ServerTimeOut, &TMailOption::Pop3Resolve),
      logLevel_(mail.Log().Level()) {}

// Covers an object destroyed while it still holds the LOGIN file; after EndSession or Quit the
// call does nothing.
TPop3Server::~TPop3Server() { ReleaseLogin(); }

std::unique_ptr<TServerSession> TPop3Server::NewWorker() {
  return std::make_unique<TPop3Server>(mail_);
}

// Dropping the marks without acting on them is what makes a broken session delete nothing; only
// Quit deletes. MList and Deleted are cleared together because Recount reads both by the same
// index, and it then leaves both totals at 0.
void TPop3Server::EndSession() {
  ReleaseLogin();
  MList.clear();
  Deleted.clear();
  Recount();
}

std::string TPop3Server::BusyLine() const {
  return "-ERR [SYS/TEMP] Too many connections, try again later";
}

// POP3 has no reply of its own; the client reads this as the answer to
// its next command.
std::string TPop3Server::StopLine() const { return "-ERR [SYS/TEMP] Server shutting down"; }

// May be called any number of times. The flag is set only after this session's own LoginLock(true)
// succeeded, so a session refused as a double login never removes the lock of the session that
// holds it. It also implies that Box is not null.
void TPop3Server::ReleaseLogin() {
  if (!loginHeld_) return;
  loginHeld_ = false;
  Box->LoginLock(false);
}

const char* TPop3Server::PhaseName(TPhase phase) {
  switch (phase) {
    case TPhase::kGreeting:
      return "greeting";
    case TPhase::kAuthorization:
      return "authorization";
    case TPhase::kUserGiven:
      return "user given";
    case TPhase::kTransaction:
      return "transaction";
    case TPhase::kLoginFailed:
      return "login failed";
  }
  return "?";
}

void TPop3Server::SetPhase(TPhase phase) {
  if (phaseTrace_ && phase != phase_) phaseTrace_(phase_, phase);
  phase_ = phase;
}

// ---- Sending ----

bool TPop3Server::SendText(std::string_view text) {
  // Traced sessions send line by line so that every line is logged as sent.
  if (logLevel_ >= TOneLog::kTrace) return Link().SendLine(text);
  out_.append(text).append("\r\n");
  return out_.size() < kSendBuffer || Flush();
}

bool TPop3Server::Flush() {
  if (out_.empty()) return true;
  bool ok = Link().SendBlock(out_);
  out_.clear();
  return ok;
}

bool TPop3Server::Reply(std::string_view text) { return SendText(text) && Flush(); }

std::string TPop3Server::SignOffText() const {
  return Format("+OK Pop Server at %s signing off.", mail_.Option().ServerName.c_str());
}

// Returns false whether or not the line went out, because false is what makes Step end the
// session.
bool TPop3Server::SignOff() {
  Reply(SignOffText());
  return false;
}

// Also the answer for known commands that are switched off or not taken in the current phase. The
// session goes on unless sending fails.
bool TPop3Server::Unknown(const std::string& name) {
  return Reply(Format("-ERR Unknown command \"%s\"", name.c_str()));
}

bool TPop3Server::TooFew(const TCommandEntry& command) {
  return Reply(
      Format("-ERR Too few arguments for the %s command.", std::string(command.Name).c_str()));
}

bool TPop3Server::NoSuchMessage(int n) {
  return Reply(Format("-ERR Message %d does not exist.", n));
}

// ---- Steps ----

bool TPop3Server::Step() {
  switch (phase_) {
    case TPhase::kGreeting:
      return Greet();
    case TPhase::kLoginFailed:
      return WaitAfterFailure();
    default:
      break;
  }
  std::string line;
  if (!Link().RecvRawLine(line, &MaskSecret)) return false;
  ChopLineEnd(line);
  return Command(line);
}

bool TPop3Server::Greet() {
  // A blocked password guesser gets no session.
  if (mail_.Logins().Blocked(PeerText)) {
    Reply("-ERR [SYS/TEMP] Too many failed logins, try again later");
    return false;
  }
  SetPhase(TPhase::kAuthorization);
  Rfc822Date(GreetingDate);
  const TMailOption& option = mail_.Option();
  std::string greeting = ExpandTemplate(option.Pop3GreetingMessage, GreetingValues(GreetingDate));
  if (option.Apop == 0) return Reply("+OK " + greeting);
  // The letter after each number is part of the stamp.
  ApopStamp = Format("<%ul.%ul@%s>", CurrentThreadNumber(), TickCount(), option.ServerName.c_str());
  return Reply("+OK " + greeting + " " + ApopStamp);
}

// A failed login hears nothing until the pause is over (or the servers
// stop, which ends it at once); nothing is read.
bool TPop3Server::WaitAfterFailure() {
  if (!alive_->Alive()) return false;
  Reply(Format("-ERR [AUTH] Password supplied for \"%s\" is incorrect.", UserName.c_str()));
  return SignOff();
}

bool TPop3Server::Command(std::string_view line) {
  const TCommandEntry* entry = FindVerb(kCommands, line);
  if (entry == nullptr) return Unknown(UnknownName(line));
  if (!Allowed(*entry)) return Unknown(std::string(entry->Name));
  return (this->*entry->Handler)(*entry, Pop3Args(line));
}

bool TPop3Server::Allowed(const TCommandEntry& entry) const {
  if ((entry.Phases & (1u << static_cast<int>(phase_))) == 0) return false;
  // Apop 0: USER/PASS only; 1: APOP only; 2: either.
  int apop = mail_.Option().Apop;
  if (entry.Handler == &TPop3Server::User) return apop != 1;
  if (entry.Handler == &TPop3Server::Apop) return apop != 0;
  return true;
}

// ---- Capabilities and TLS ----

bool TPop3Server::StlsOffered() const {
  // Used by both Capa and Stls, so that what is advertised and what is accepted stay in step.
  return TlsReady() && !InTls() && Mode() != TListenMode::kTls && mail_.Option().Pop3Stls != 0;
}

// Checked by User and Apop. Pass has no check of its own, since it is taken only in the phase that
// User opens.
bool TPop3Server::LoginNeedsTls() const { return mail_.Option().Pop3TlsLogin != 0 && !InTls(); }

bool TPop3Server::Capa(const TCommandEntry&, const TPop3Args&) {
  std::vector<std::string> lines{"+OK Capability list follows", "TOP", "UIDL"};
  if (phase_ == TPhase::kAuthorization && mail_.Option().Apop != 1 && !LoginNeedsTls())
    lines.push_back("USER");
  if (phase_ == TPhase::kAuthorization && StlsOffered()) lines.push_back("STLS");
  lines.push_back(".");
  for (const std::string& line : lines)
    if (!SendText(line)) return false;
  return Flush();
}

bool TPop3Server::Stls(const TCommandEntry& command, const TPop3Args&) {
  if (InTls()) return Reply("-ERR Command not permitted when TLS active");
  if (!StlsOffered()) return Unknown(std::string(command.Name));
  return Reply("+OK Begin TLS negotiation") && StartTls();
}

// ---- Authorization ----

bool TPop3Server::User(const TCommandEntry& command, const TPop3Args& args) {
  if (LoginNeedsTls()) return Reply("-ERR Command not permitted before TLS (use STLS)");
  if (args.Count < 1) return TooFew(command);
  UserName = args.First;
  SetPhase(TPhase::kUserGiven);
  return Reply(Format("+OK Password required for %s.", UserName.c_str()));
}

bool TPop3Server::Apop(const TCommandEntry& command, const TPop3Args& args) {
  if (LoginNeedsTls()) return Reply("-ERR Command not permitted before TLS (use STLS)");
  if (args.Count < 2) return TooFew(command);
  UserName = args.First;
  SetPhase(TPhase::kUserGiven);
  Box = mail_.GetBox(UserName);
  std::string password = Box != nullptr ? Box->Pass() : std::string();
  return Login(!password.empty() && args.Second == ApopDigest(ApopStamp, password));
}

bool TPop3Server::Pass(const TCommandEntry& command, const TPop3Args& args) {
  if (args.Count < 1) return TooFew(command);
  Box = mail_.GetBox(UserName);
  return Login(Box != nullptr && args.First == Box->Pass());
}

// `accepted`: the password or digest matched. Only a user's own mailbox
// with a usable password opens; everything else takes the failure path.
bool TPop3Server::Login(bool accepted) {
  // An account blocked from this source fails whatever the password.
  if (mail_.Logins().Blocked(PeerText, UserName)) accepted = false;
  if (!accepted || Box == nullptr || Box->Kind() != TBoxKind::kUser || Box->Pass() == "no") {
    return LoginFailed();
  }
  if (!Box->LoginLock(true)) {
    log_->Writef(TOneLog::kError, "POP3-SERVER ERROR %s Double login from %s[%s]", UserName.c_str(),
                 PeerHost.c_str(), PeerText.c_str());
    Reply("-ERR Double login");
    return SignOff();
  }
  loginHeld_ = true;
  mail_.Logins().Succeeded(PeerText, UserName);
  KeepSession();
  SetPhase(TPhase::kTransaction);
  log_->Writef(TOneLog::kNormal, "POP3-SERVER %s Login from %s[%s]", UserName.c_str(),
               PeerHost.c_str(), PeerText.c_str());
  if (mail_.Option().PopBeforeSmtp > 0 && mail_.LastLogin() != nullptr) {
    mail_.LastLogin()->LoginRecord(PeerText);
  }
  MList.clear();
  Box->GetMList(MList, false);
  Deleted.assign(MList.size(), 0);
  Recount();
  return Reply(
      Format("+OK %s has %d message (%lld octets).", UserName.c_str(), LiveCount, LiveSize));
}

bool TPop3Server::LoginFailed() {
  SetPhase(TPhase::kLoginFailed);
  FailTime = std::chrono::steady_clock::now();
  log_->Writef(TOneLog::kError, "POP3-SERVER ERROR [AUTH] Login refused for %s from %s[%s]",
               UserName.c_str(), PeerHost.c_str(), PeerText.c_str());
  mail_.Logins().Failed(PeerText, UserName);
  TWake wake;
  wake.At = FailTime + std::chrono::seconds(mail_.Option().AuthTimeOut);
  Link().Park(wake);
  return true;
}

// ---- Transaction ----

void TPop3Server::Recount() {
  LiveCount = 0;
  LiveSize = 0;
  for (size_t i = 0; i < MList.size(); ++i) {
    if (Deleted[i]) continue;
    ++LiveCount;
    LiveSize += MList[i].Df.Size;
  }
}

int TPop3Server::Listed(int n) const {
  // The range is tested first, so Deleted is never read outside its bounds. With three messages, 3
  // gives index 2, while 0, 4 and a marked number give -1.
  if (n < 1 || n > static_cast<int>(MList.size()) || Deleted[n - 1]) return -1;
  return n - 1;
}

bool TPop3Server::Quit(const TCommandEntry&, const TPop3Args&) {
  if (phase_ == TPhase::kTransaction) {
    // What the client asked for is carried out even when the servers stop
    // meanwhile.
    for (size_t i = 0; i < MList.size(); ++i) {
      if (Deleted[i] && !Box->DeleteMail(MList[i].Base, true)) {
        log_->Writef(TOneLog::kError, "POP3-SERVER ERROR %s can't delete %s", UserName.c_str(),
                     MList[i].Base.c_str());
      }
    }
    // Released before the sign-off: a client that logs in again as soon
    // as it has read it must not find its own session's LOGIN file.
    ReleaseLogin();
  }
  Link().SendFinalLine(SignOffText());
  return false;
}

bool TPop3Server::Stat(const TCommandEntry&, const TPop3Args&) {
  return Reply(Format("+OK %d %lld", LiveCount, LiveSize));
}

bool TPop3Server::List(const TCommandEntry&, const TPop3Args& args) { return ListOne(args, false); }

bool TPop3Server::Uidl(const TCommandEntry&, const TPop3Args& args) { return ListOne(args, true); }

// LIST or UIDL: of one message, or of all.
bool TPop3Server::ListOne(const TPop3Args& args, bool uidl) {
  if (args.Count < 1) return ListAll(uidl);
  int n = LeadingNumber(args.First);
  int index = Listed(n);
  if (index < 0) return NoSuchMessage(n);
  const TDf& df = MList[index].Df;
  return Reply(uidl ? Format("+OK %d %s", n, df.Id.c_str()) : Format("+OK %d %d", n, df.Size));
}

bool TPop3Server::ListAll(bool uidl) {
  if (!SendText(Format("+OK %d message (%lld octets)", LiveCount, LiveSize))) return false;
  for (size_t i = 0; i < MList.size(); ++i) {
    if (Deleted[i]) continue;
    const TDf& df = MList[i].Df;
    int n = static_cast<int>(i) + 1;
    if (!SendText(uidl ? Format("%d %s", n, df.Id.c_str()) : Format("%d %d", n, df.Size)))
      return false;
  }
  return SendText(".") && Flush();
}

bool TPop3Server::Retr(const TCommandEntry& command, const TPop3Args& args) {
  if (args.Count < 1) return TooFew(command);
  int n = LeadingNumber(args.First);
  int index = Listed(n);
  if (index < 0) return NoSuchMessage(n);
  // A message read whole counts as seen for the box's IMAP clients, from
  // before the client has it.
  if (!mail_.Option().ImapBindAddr.empty()) Box->State().MarkSeen(MList[index].Base);
  return SendListed(index, -1);
}

bool TPop3Server::Top(const TCommandEntry& command, const TPop3Args& args) {
  if (args.Count < 2) return TooFew(command);
  int n = LeadingNumber(args.First);
  int index = Listed(n);
  if (index < 0) return NoSuchMessage(n);
  int lines = LeadingNumber(args.Second);
  if (lines < 0) return Reply(Format("-ERR Linenumber range over: %d", lines));
  return SendListed(index, lines);
}

// "+OK", the message (whole, or its header and `bodyLines` body lines),
// then "."; a failed send ends the session without the ".".
bool TPop3Server::SendListed(size_t index, int bodyLines) {
  const TMList& message = MList[index];
  // The size comes from the list taken at login; it is not measured from the lines sent below.
  if (!SendText(Format("+OK %d octets", message.Df.Size))) return false;
  std::string path;
  // A message whose file is gone goes out empty.
  if (Box->MailPath(message.Base, path)) {
    bool wrap = mail_.Option().InsertCR == 1;
    // Lines go through the send queue, so a long message leaves in chunks of about kSendBuffer,
    // and a failed chunk stops the reading.
    auto send = [this](std::string_view line) { return SendText(line); };
    if (!SendMessage(path, wrap, bodyLines, alive_, send)) return false;
  }
  return SendText(".") && Flush();
}

bool TPop3Server::Dele(const TCommandEntry& command, const TPop3Args& args) {
  if (args.Count < 1) return TooFew(command);
  int n = LeadingNumber(args.First);
  int index = Listed(n);
  if (index < 0) return NoSuchMessage(n);
  Deleted[index] = 1;
  Recount();
  return Reply(Format("+OK %d octets", MList[index].Df.Size));
}

bool TPop3Server::Noop(const TCommandEntry&, const TPop3Args&) { return Reply("+OK"); }

bool TPop3Server::Rset(const TCommandEntry&, const TPop3Args&) {
  std::fill(Deleted.begin(), Deleted.end(), 0);
  Recount();
  return Reply(
      Format("+OK %s has %d message (%lld octets).", UserName.c_str(), LiveCount, LiveSize));
}

bool TPop3Server::Chps(const TCommandEntry& command, const TPop3Args& args) {
  if (mail_.Option().Chps == 0) return Unknown(std::string(command.Name));
  if (args.Count < 1) return TooFew(command);
  // The box's own name: the user may have typed it in another letter case.
  const std::string name = Box->Name();
  const std::string& password = args.First;
  if (auto refusal = mail_.CheckPassword(name, password)) {
    return Reply("-ERR " + *refusal);
  }
  Box->SetPass(password);
  if (!ChangeUserPassword(mail_.DataDir() + "user.conf", name, password)) {
    return Reply("-ERR Can't save config file.");
  }
  return Reply("+OK Password changed.");
}

}  // namespace pelmar
