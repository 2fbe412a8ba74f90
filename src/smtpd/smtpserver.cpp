// The SMTP server dialogue: greeting, command table, recipient decision and
// DATA handling with header rewriting.
#include "smtpd/smtpserver.h"

#include <strings.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <vector>

#include "defence/loginguard.h"
#include "foundation/asciicase.h"
#include "foundation/conf.h"
#include "foundation/data.h"
#include "foundation/date.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "foundation/template.h"
#include "mail/delivery.h"
#include "mail/heldmail.h"
#include "mail/mail.h"
#include "mail/saslserver.h"
#include "mail/stamp.h"
#include "net/socket.h"
#include "relay/relaypolicy.h"
#include "smtpd/authcheck.h"
#include "smtpd/dataline.h"
#include "smtpd/greylistcheck.h"
#include "smtpd/listchecks.h"
#include "smtpd/milterchecks.h"
#include "store/mailbox.h"
#include "store/tmp.h"

namespace pelmar {
namespace {

// Runs the server side of SMTP sessions as a machine of phases. Step greets, waits out a failed
// login or reads one line, which goes to DataLine in the data phase and otherwise to Command,
// whose table picks the handler. Mail opens the transaction, Rcpt fills its recipients, Data
// starts the message, StoreLine writes it to a temporary file, and EndOfData runs the filters and
// hands it with its envelopes to delivery. SetPhase is where phases change: going back to idle
// destroys the transaction, so handlers must take what they need from it before.
constexpr const char* kPrefix = "SMTP-SERVER";

// Fixed positions of the MAIL and RCPT arguments: exactly one space after
// the verb.
constexpr size_t kVerbArg = 5;       // "FROM:" / "TO:" start here
constexpr size_t kFromAddress = 10;  // after "MAIL FROM:"
constexpr size_t kToAddress = 8;     // after "RCPT TO:"

std::string_view From(std::string_view line, size_t position) {
  // substr throws when the position lies past the end: a bare "MAIL" has 4 characters and kVerbArg
  // is 5. The empty view given instead just fails the caller's FROM: or TO: test.
  return position < line.size() ? line.substr(position) : std::string_view();
}

// A stored copy lists its recipients separated by ";", and a returned
// message goes to the sender as such a list: an address holding one would
// be taken for several.
bool Storable(std::string_view address) { return address.find(';') == std::string_view::npos; }

// The verdict of a filter in the header: rspamd's "X-Spam: Yes" or
// SpamAssassin's "X-Spam-Flag: YES".
bool MarkedAsSpam(TReceivedMessage& message) {
  // A message that can't be loaded counts as unmarked, so it still goes to the normal folder.
  if (!message.Load()) return false;
  for (const TRawField& field : message.Fields()) {
    if (!SameAscii(field.Name, "X-Spam") && !SameAscii(field.Name, "X-Spam-Flag")) continue;
    const std::string value = UnfoldedValue(field);
    // Only the first three letters count, in either case, so "Yes, score=9" is a hit too. A field
    // with another value doesn't end the search.
    if (strncasecmp(value.c_str(), "yes", 3) == 0) return true;
  }
  return false;
}

// The id that names one transaction to the filters and in the log.
std::string NewQueueId() {
  // One generator per thread, so sessions on different threads need no lock to draw an id.
  thread_local std::mt19937_64 random{std::random_device{}()};
  // The mask keeps 48 bits, which are twelve hex digits at most; shorter values are padded, so
  // 0xABC gives 000000000ABC.
  return Format("%012llX", static_cast<unsigned long long>(random() & 0xffffffffffffull));
}

}  // namespace

namespace {
// Bits, so that a table entry can allow several phases at once; Command tests the current phase
// against them.
constexpr unsigned kInIdle = PhaseBit(TSmtpServer::TPhase::kIdle);
constexpr unsigned kInSender = PhaseBit(TSmtpServer::TPhase::kSender);
}  // namespace

// The dialogue, tried in this order; only as many characters of a line
// count as the verb has (so QUITE is QUIT). AUTH and STARTTLS answer what
// the session's state forbids before they look at the phase.
const TSmtpServer::TCommandEntry TSmtpServer::kCommands[] = {
    {"QUIT", kInIdle | kInSender, {}, &TSmtpServer::Quit},
    {"NOOP", kInIdle | kInSender, {}, &TSmtpServer::Noop},
    {"HELO", kInIdle | kInSender, {}, &TSmtpServer::Helo},
    {"EHLO", kInIdle | kInSender, {}, &TSmtpServer::Ehlo},
    {"MAIL", kInIdle, "503 Sender already specified", &TSmtpServer::Mail},
    {"RCPT", kInSender, "503 Need MAIL before RCPT", &TSmtpServer::Rcpt},
    {"RSET", kInIdle | kInSender, {}, &TSmtpServer::Rset},
    {"DATA", kInSender, "503 Need MAIL command", &TSmtpServer::Data},
    {"AUTH", kInIdle | kInSender, {}, &TSmtpServer::Auth},
    {"STARTTLS", kInIdle | kInSender, {}, &TSmtpServer::StartTlsCommand},
};

std::error_code StartSmtpServer(TMail& mail, const std::string& address, int port,
                                TListenMode mode) {
  return TServerSession::Start(std::make_unique<TSmtpServer>(mail), address, port, mode);
}

TSmtpServer::TSmtpServer(TMail& mail)
    : TServerSession(mail, kPrefix, &TMailOption::SmtpServerTimeOut, &TMailOption::SmtpResolve),
      SizeCheck(mail.Option().Size != 0) {
  // Checks are asked in the order they are added, so these come first. In the next statement
  // AddListCheck runs before AddGreylistCheck, being its argument, and hands it its result.
  AddMailAuthChecks(mail_, sessionChecks_, dataChecks_);
  // The lists before the filters: a listed client costs no filter connection.
  AddGreylistCheck(mail_, sessionChecks_, AddListCheck(mail_, sessionChecks_));
  AddMilterChecks(mail_, sessionChecks_, dataChecks_);
}

TSmtpServer::~TSmtpServer() = default;

// A worker is a whole TSmtpServer with its own phase, transaction and check lists; the TMail is
// shared.
std::unique_ptr<TServerSession> TSmtpServer::NewWorker() {
  return std::make_unique<TSmtpServer>(mail_);
}

void TSmtpServer::EndSession() { transaction_.reset(); }

std::string TSmtpServer::BusyLine() const {
  return Format("421 %s Too many connections, closing transmission channel",
                mail_.Option().ServerName.c_str());
}

// RFC 5321 3.8: a server going down says so to every open session.
std::string TSmtpServer::StopLine() const {
  return Format("421 %s Service not available, closing transmission channel",
                mail_.Option().ServerName.c_str());
}

// The command itself can carry the secret: "AUTH PLAIN abc" becomes "AUTH ****". Without a space
// there is no argument to hide.
std::string TSmtpServer::MaskSecret(std::string_view line) {
  if (!IsKey(line, "AUTH")) return std::string(line);
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::string(line);
  return std::string(line.substr(0, space)) + " ****";
}

// The answer to a challenge may be the password itself, so nothing of it is kept, not even its
// length.
std::string TSmtpServer::MaskAnswer(std::string_view) { return "****"; }

const char* TSmtpServer::PhaseName(TPhase phase) {
  switch (phase) {
    case TPhase::kGreeting:
      return "greeting";
    case TPhase::kIdle:
      return "idle";
    case TPhase::kSender:
      return "sender";
    case TPhase::kData:
      return "data";
    case TPhase::kAuthPause:
      return "auth pause";
    case TPhase::kRefused:
      return "refused";
  }
  return "?";
}

// Built anew for each stage, so a check sees the state of that moment: the name TakeHelo has just
// stored, the user after a login, the id Mail has just drawn.
TSessionFacts TSmtpServer::Facts() const {
  TSessionFacts facts;
  facts.PeerAddress = PeerText;
  facts.PeerIp = PeerIp;
  facts.PeerHost = PeerHost;
  facts.Helo = HeloName;
  facts.AuthUser = AuthUser;
  facts.Tls = InTls();
  facts.Trusted = mail_.Relay().TrustsHost(PeerIp);
  facts.AuthMechanism = authMechanism_;
  facts.TlsText = TlsText();
  facts.Submission = Mode() != TListenMode::kPlain;
  facts.DaemonName = Mode() == TListenMode::kPlain        ? "smtp"
                     : Mode() == TListenMode::kSubmission ? "submission"
                                                          : "smtps";
  facts.ServerName = mail_.Option().ServerName;
  facts.QueueId = queueId_;
  return facts;
}

// A refusal's reply, one line or several ("550-..." lines, then "550 ...").
bool TSmtpServer::RefuseWith(const std::string& reply) {
  std::vector<std::string> lines;
  for (size_t start = 0; start <= reply.size();) {
    // The last line has no CR LF after it: min turns npos into the size, and start then passes the
    // end and stops the loop. Empty parts are dropped.
    size_t end = std::min(reply.find("\r\n", start), reply.size());
    if (end > start) lines.push_back(reply.substr(start, end - start));
    start = end + 2;
  }
  if (lines.size() == 1) return Reply(lines[0]);
  return Link().SendLines(lines);
}

void TSmtpServer::SetPhase(TPhase phase) {
  // Idle ends a transaction. The checks are told only if one was open, and before it is destroyed;
  // any reference into transaction_ is dead after this.
  if (phase == TPhase::kIdle || phase == TPhase::kGreeting) {
    if (transaction_) sessionChecks_.Reset();
    transaction_.reset();
  }
  // The trace is optional and hears real changes only, so a return to the same phase is silent.
  if (phaseTrace_ && phase != phase_) phaseTrace_(phase_, phase);
  phase_ = phase;
  // Only the data must keep its rate: between commands a client may think.
  Link().RateFloor(lines_.Timeout(), phase == TPhase::kData ? kMinDataRate : 0);
}

bool TSmtpServer::Reply(std::string_view text) { return Link().SendLine(text); }

// Handles one event and returns whether the session goes on; the handlers' results are passed
// straight up.
bool TSmtpServer::Step() {
  if (phase_ == TPhase::kGreeting) return Greet();
  if (phase_ == TPhase::kAuthPause) return EndAuthPause();
  std::string raw;
  // Data lines are read without a mask, since only command lines can be an AUTH with a secret in
  // it.
  bool data = phase_ == TPhase::kData;
  if (!Link().RecvRawLine(raw, data ? nullptr : &TSmtpServer::MaskSecret)) return false;
  if (data) return DataLine(raw);
  std::string_view line;
  // ReadDataLine wants to know how the line before ended, and for the first data line that is the
  // DATA command itself.
  previousCrLf_ = SplitLineEnd(raw, line) == TLineEnd::kCrLf;
  return Command(line);
}

bool TSmtpServer::Greet() {
  // Leaves kGreeting first, or the next Step would greet again instead of reading a command.
  SetPhase(TPhase::kIdle);
  // Set once for the session: the greeting and the envelopes made in EndOfData carry this same
  // time.
  Rfc822Date(ConnectDate);
  // A blocked password guesser gets no session on the ports for logins.
  if (Mode() != TListenMode::kPlain && mail_.Logins().Blocked(PeerText)) return RefuseGuesser();
  TSessionVerdict verdict = sessionChecks_.Connect(Facts());
  if (verdict.Refused) {
    // At the greeting a refusal is 554, after which only QUIT is taken, or
    // 421, which ends the session (the peer is to come back later).
    const bool later = verdict.Temporary();
    // The greeting sends one line, so only the first line of the check's reply is used. Its code
    // is then exchanged: "450 4.7.1 Try later" goes out as "421 4.7.1 Try later".
    std::string text = verdict.Reply.substr(0, verdict.Reply.find("\r\n"));
    // The min covers a reply shorter than three characters; an empty one leaves just the code.
    text.replace(0, std::min<size_t>(3, text.size()), later ? "421" : "554");
    log_->Writef(TOneLog::kNormal, "SMTP-SERVER Connection refused (%s) from %s[%s]", text.c_str(),
                 PeerHost.c_str(), PeerText.c_str());
    if (later) {
      Reply(text);
      return false;
    }
    // From now on Command passes each line to Refused and never reaches the table.
    SetPhase(TPhase::kRefused);
    return Reply(text);
  }
  return Reply("220 " +
               ExpandTemplate(mail_.Option().SmtpGreetingMessage, GreetingValues(ConnectDate)));
}

bool TSmtpServer::Refused(std::string_view line) {
  if (IsKey(line, "QUIT")) return Quit(line, {});
  return Reply("503 5.5.1 No SMTP service here");
}

bool TSmtpServer::Command(std::string_view line) {
  if (phase_ == TPhase::kRefused) return Refused(line);
  const TCommandEntry* entry = FindVerb(kCommands, line);
  if (entry == nullptr) return Reply("500 Command unrecognized");
  // Entries allowed in both phases need no refusal text: Step handles the greeting, the login
  // pause and the data itself, and kRefused has returned above.
  if ((entry->Phases & PhaseBit(phase_)) == 0) return Reply(entry->Refusal);
  std::string first, second;
  SplitArgs(line, first, second);
  // Handlers get the line and its first argument: HELO, EHLO and STARTTLS use the argument, while
  // MAIL, RCPT and AUTH read the line themselves.
  return (this->*entry->Handler)(line, first);
}

bool TSmtpServer::Quit(std::string_view, const std::string&) {
  Reply("221 closing connection");
  return false;
}

bool TSmtpServer::Noop(std::string_view, const std::string&) { return Reply("250 OK"); }

// False (after the 503 reply) for a second HELO or EHLO.
bool TSmtpServer::TakeHelo(const std::string& arg) {
  // An empty name means that no HELO counts yet. This is why a refused HELO clears it, and why one
  // without an argument doesn't block a later one.
  if (!HeloName.empty()) return false;
  HeloName = arg.substr(0, kMaxHelo);
  log_->Writef(TOneLog::kNormal, "SMTP-SERVER %s Connected from %s[%s]", HeloName.c_str(),
               PeerHost.c_str(), PeerText.c_str());
  return true;
}

bool TSmtpServer::Helo(std::string_view, const std::string& arg) {
  const std::string& server = mail_.Option().ServerName;
  if (!TakeHelo(arg)) return Reply(Format("503 %s Duplicate HELO/EHLO", server.c_str()));
  if (TSessionVerdict verdict = sessionChecks_.Helo(Facts()); verdict.Refused) {
    // The name had to be in place for Facts(); taken back, it lets the client try another HELO.
    HeloName.clear();
    return RefuseWith(verdict.Reply);
  }
  return Reply(Format("250 %s Helo %s[%s], Pleased to meet you.", server.c_str(), PeerHost.c_str(),
                      PeerText.c_str()));
}

// The HELO line, then one line per extension the session has.
bool TSmtpServer::Ehlo(std::string_view, const std::string& arg) {
  const TMailOption& option = mail_.Option();
  if (!TakeHelo(arg)) return Reply(Format("503 %s Duplicate HELO/EHLO", option.ServerName.c_str()));
  if (TSessionVerdict verdict = sessionChecks_.Helo(Facts()); verdict.Refused) {
    HeloName.clear();
    return RefuseWith(verdict.Reply);
  }
  // Set only once the checks have let the EHLO pass; EndOfData gives it to ReceivedWith.
  Extended = true;
  std::vector<std::string> lines{
      Format("%s Helo %s[%s], Pleased to meet you.", option.ServerName.c_str(), PeerHost.c_str(),
             PeerText.c_str()),
      "PIPELINING", "8BITMIME"};
  if (option.Size > 0) lines.push_back(Format("SIZE %d", option.Size));
  if (StartTlsOffered()) lines.push_back("STARTTLS");
  lines.push_back(std::string("AUTH ") + TSaslServer::Mechanisms(PlainAuthAllowed()));
  // SMTP marks each reply line but the last with "250-". The prefixes come at the end because only
  // now is it known which lines the session has.
  for (size_t i = 0; i < lines.size(); ++i)
    lines[i].insert(0, i + 1 < lines.size() ? "250-" : "250 ");
  return Link().SendLines(lines);
}

// Decides both the EHLO line and whether StartTlsCommand knows the verb, so the two can't
// disagree.
bool TSmtpServer::StartTlsOffered() const {
  return TlsReady() && !InTls() && Mode() != TListenMode::kTls && mail_.Option().SmtpStartTls != 0;
}

// Under TLS or on loopback a password doesn't cross the network in clear. Ehlo and Auth both ask
// here, so what is offered matches what is taken.
bool TSmtpServer::PlainAuthAllowed() const { return InTls() || FromLoopback(); }

bool TSmtpServer::StartTlsCommand(std::string_view, const std::string& arg) {
  if (InTls()) return Reply("503 TLS already active");
  if (!StartTlsOffered()) return Reply("500 Command unrecognized");
  if (!arg.empty()) return Reply("501 Syntax error (no parameters allowed)");
  if (phase_ == TPhase::kSender)
    return Reply("503 STARTTLS not permitted during a mail transaction");
  // The 220 must go out in clear before the handshake starts. If either fails, the two sides no
  // longer agree on the state of the link, so the session ends.
  if (!Reply("220 Ready to start TLS") || !StartTls()) return false;
  // Nothing said in clear counts any longer.
  HeloName.clear();
  Extended = false;
  AuthUser.clear();
  SetPhase(TPhase::kIdle);
  // The next line is the first of a new stream and counts as following a complete line.
  previousCrLf_ = true;
  return true;
}

bool TSmtpServer::Auth(std::string_view line, const std::string&) {
  if (!AuthUser.empty()) return Reply("503 Already authenticated");
  if (phase_ == TPhase::kSender) return Reply("503 AUTH not permitted during a mail transaction");
  // Asked again although Greet asks too: Greet does so only on the login ports, and the block may
  // have come since.
  if (mail_.Logins().Blocked(PeerText)) return RefuseGuesser();
  thread_local std::mt19937 random{std::random_device{}()};
  // A fresh text for each attempt, made of a random number, the time and the server name, such as
  // <12345.1700000000@mx>.
  std::string stamp =
      Format("<%u.%lld@%s>", static_cast<unsigned>(random()),
             static_cast<long long>(std::time(nullptr)), mail_.Option().ServerName.c_str());
  TSaslServer auth([this](const std::string& user) { return PasswordOf(user); }, stamp);
  TSaslServer::TStep step = auth.Start(line, PlainAuthAllowed());
  // Each round sends one challenge and feeds the answer back, until the step is of another kind. A
  // connection lost here ends the session without counting as a failed login.
  while (step.Kind == TSaslServer::TStep::TKind::kChallenge) {
    std::string answer;
    if (!Reply(step.Reply) || !Link().RecvRawLine(answer, &MaskAnswer)) return false;
    ChopLineEnd(answer);
    step = auth.Answer(answer);
  }
  switch (step.Kind) {
    case TSaslServer::TStep::TKind::kDone:
      AuthUser = step.User;
      // In "AUTH PLAIN xyz" the next space is at 10, so 10 - 5 = 5 characters from position 5 give
      // "PLAIN". Without a second space the count is huge and substr takes the rest.
      authMechanism_ = std::string(line.substr(5, line.find(' ', 5) - 5));
      mail_.Logins().Succeeded(PeerText, AuthUser);
      KeepSession();
      log_->Writef(TOneLog::kNormal, "SMTP-SERVER AUTH %s Login from %s[%s]", AuthUser.c_str(),
                   PeerHost.c_str(), PeerText.c_str());
      return Reply("235 Authentication successful");
    case TSaslServer::TStep::TKind::kFailed:
      return AuthFailed(step.User);
    // Neither a login nor a refused one: the reply goes out at once, without the pause and without
    // counting.
    default:
      return Reply(step.Reply);
  }
}

// A failed login gets the pause a failed POP3 login gets, so that passwords
// can't be guessed at speed; the session waits parked, holding no thread.
bool TSmtpServer::AuthFailed(const std::string& user) {
  log_->Writef(TOneLog::kError, "SMTP-SERVER ERROR [AUTH] Login refused for %s from %s[%s]",
               user.c_str(), PeerHost.c_str(), PeerText.c_str());
  // The failure is noted twice: in mail_.Logins(), which other sessions of this peer ask through
  // Blocked, and in authFailures_, which is for this session.
  mail_.Logins().Failed(PeerText, user);
  ++authFailures_;
  // The 535 isn't sent here. The link is parked until wake.At, AuthTimeOut seconds from now, and
  // the next Step finds this phase and lets EndAuthPause answer.
  SetPhase(TPhase::kAuthPause);
  TWake wake;
  wake.At = std::chrono::steady_clock::now() + std::chrono::seconds(mail_.Option().AuthTimeOut);
  Link().Park(wake);
  return true;
}

bool TSmtpServer::RefuseGuesser() {
  Reply(Format("421 %s Too many failed logins, closing transmission channel",
               mail_.Option().ServerName.c_str()));
  return false;
}

// The pause is over (or the servers stop, which ends it at once).
bool TSmtpServer::EndAuthPause() {
  if (!alive_->Alive()) return false;
  SetPhase(TPhase::kIdle);
  if (!Reply("535 Authentication failed")) return false;
  // AuthFailed has already counted this failure. With a limit of 3, two failures get the 535 and
  // may go on; the third gets the 535 and then the 421.
  if (authFailures_ < kMaxAuthFailures) return true;
  log_->Writef(TOneLog::kError, "SMTP-SERVER ERROR [AUTH] Too many failed logins from %s[%s]",
               PeerHost.c_str(), PeerText.c_str());
  Reply(Format("421 %s Too many failed logins, closing transmission channel",
               mail_.Option().ServerName.c_str()));
  return false;
}

bool TSmtpServer::Mail(std::string_view line, const std::string&) {
  const TMailOption& option = mail_.Option();
  if (!IsKey(From(line, kVerbArg), "FROM:"))
    return Reply("501 Syntax error in parameters scanning \"MAIL\"");
  std::string address = ParseAddress(From(line, kFromAddress));
  if (!Storable(address)) return Reply("501 Syntax error in parameters scanning \"From\"");
  // "<>" is the sender of bounces. The option decides whether it is taken, and the domain test
  // below skips it.
  if (address.empty() && !option.TakesNullSender())
    return Reply("501 Syntax error in parameters scanning \"From\"");
  if (!address.empty() && !option.TakesDomainlessSender()) {
    // Both "user" and "user@" lack a domain: the first has no '@', in the second at + 1 is 5, the
    // size of the text.
    size_t at = address.find('@');
    if (at == std::string::npos || at + 1 == address.size())
      return Reply(Format("553 %s... Domain part missing", address.c_str()));
  }
  // Drawn before the checks are asked, because Facts() carries it; each MAIL that gets this far
  // has an id of its own, even if it is refused.
  queueId_ = NewQueueId();
  if (TSessionVerdict verdict = sessionChecks_.Mail(Facts(), address); verdict.Refused) {
    // The filters heard of the transaction: it is over for them too.
    sessionChecks_.Reset();
    log_->Writef(TOneLog::kNormal, "SMTP-SERVER Sender refused (%s: %s) from %s[%s]",
                 address.c_str(), verdict.Reply.c_str(), PeerHost.c_str(), PeerText.c_str());
    return RefuseWith(verdict.Reply);
  }
  // Must exist before the phase becomes kSender: Rcpt, Data and DataLine use transaction_ without
  // testing it.
  transaction_.emplace(mail_.Tmp(), address,
                       [this](std::string_view a) { return mail_.IsLocalDomain(a); });
  if (!transaction_->Opened()) {
    transaction_.reset();
    return Reply("451 Local Error");
  }
  SetPhase(TPhase::kSender);
  KeepSession();
  return Reply(Format("250 %s... Sender ok", address.c_str()));
}

bool TSmtpServer::Rcpt(std::string_view line, const std::string&) {
  if (!IsKey(From(line, kVerbArg), "TO:"))
    return Reply("501 Syntax error in parameters scanning \"RCPT\"");
  std::string address = ParseAddress(From(line, kToAddress));
  // Unlike a sender, a recipient may not be empty, whatever the options say.
  if (address.empty() || !Storable(address))
    return Reply("501 Syntax error in parameters scanning \"To\"");
  return AcceptRcpt(address);
}

// The recipient decision; the first rule that applies answers.
bool TSmtpServer::AcceptRcpt(const std::string& r) {
  const char* rc = r.c_str();
  const char* host = PeerHost.c_str();
  const char* addr = PeerText.c_str();
  TRcptList& rcpts = transaction_->Rcpts;
  // Counts addresses, not groups, and only accepted ones. A 452 is temporary, so the client can
  // send the message to the remaining recipients in another transaction.
  if (rcpts.AddressCount() >= kMaxRcpts) {
    log_->Writef(TOneLog::kError, "SMTP-SERVER ERROR Too many recipients (%s) from %s[%s]", rc,
                 host, addr);
    return Reply("452 Too many recipients");
  }
  if (r.find('!') != std::string::npos) {
    log_->Writef(TOneLog::kError, "SMTP-SERVER ERROR UUDP address disconnect (%s) from %s[%s]", rc,
                 host, addr);
    return Reply(Format("553 5.3.0 %s... UUCP addressing is not supported", rc));
  }
  if (mail_.IsLocalDomain(r)) {
    // An alias that reaches nothing is unknown too: its mail would be
    // acknowledged and stored nowhere.
    if (std::optional<std::string> member = mail_.Delivery().RefusedMember(r)) {
      // Delivery would refuse every message for it after the client was
      // told the recipient is fine.
      log_->Writef(TOneLog::kError, "SMTP-SERVER ERROR Alias misconfigured (%s: %s) from %s[%s]",
                   rc, member->c_str(), host, addr);
      return Reply(Format("550 5.3.5 %s... Alias misconfigured", rc));
    }
    if (!mail_.Delivery().Deliverable(r)) {
      log_->Writef(TOneLog::kError, "SMTP-SERVER ERROR User unknown (%s) from %s[%s]", rc, host,
                   addr);
      return Reply(Format("550 %s... User unknown", rc));
    }
  } else if (!RelayPermitted(r)) {
    log_->Writef(TOneLog::kError, "SMTP-SERVER ERROR Relay operation rejected (%s) from %s[%s]", rc,
                 host, addr);
    return Reply(Format("553 %s... Relay operation rejected", rc));
  }
  // Asked last, so the checks don't hear of recipients the server itself turns down.
  if (TSessionVerdict verdict = sessionChecks_.Rcpt(Facts(), r); verdict.Refused) {
    log_->Writef(TOneLog::kNormal, "SMTP-SERVER Recipient refused (%s: %s) from %s[%s]", rc,
                 verdict.Reply.c_str(), host, addr);
    return RefuseWith(verdict.Reply);
  }
  // Only now does the address enter the list. If each RCPT was refused, Count() stays 0 and DATA
  // gets a 503.
  rcpts.AddRcpt(r);
  return Reply(Format("250 %s... Recipient ok", rc));
}

// Each way relaying was opened is logged; a trusted host's is not.
bool TSmtpServer::RelayPermitted(const std::string& r) {
  // The grant depends on the peer, the port and whether there is a login, not on the recipient,
  // which is used for the log.
  const TRelaySession session{PeerIp, PeerText, Mode() == TListenMode::kSubmission,
                              !AuthUser.empty()};
  switch (mail_.Relay().Grant(session)) {
    case TRelayGrant::kRefused:
      return false;
    case TRelayGrant::kTrustedHost:
      return true;
    case TRelayGrant::kLogin:
      log_->Writef(TOneLog::kNormal, "SMTP-SERVER AUTH Relay operation (%s) by %s from %s[%s]",
                   r.c_str(), AuthUser.c_str(), PeerHost.c_str(), PeerText.c_str());
      return true;
    case TRelayGrant::kPopBeforeSmtp:
      log_->Writef(TOneLog::kNormal, "SMTP-SERVER POP Before SMTP Relay operation (%s) from %s[%s]",
                   r.c_str(), PeerHost.c_str(), PeerText.c_str());
      return true;
  }
  // Reached only by a value outside the cases above, which opens no relay.
  return false;
}

bool TSmtpServer::Data(std::string_view, const std::string&) {
  // The transaction exists here, since the table takes DATA in kSender only.
  if (transaction_->Rcpts.Count() == 0) return Reply("503 Need RCPT (recipient)");
  // From here Step treats each line as data, and SetPhase puts the minimum rate on the link.
  SetPhase(TPhase::kData);
  transaction_->StartData();
  rewriter_.StartMessage();
  return Reply("354 Enter mail,end with \".\" on a line by ltself");
}

bool TSmtpServer::Rset(std::string_view, const std::string&) {
  // SetPhase tells the checks and drops the transaction, if there is one. The HELO name and the
  // login stay.
  SetPhase(TPhase::kIdle);
  return Reply("250 Reset state");
}

bool TSmtpServer::DataLine(std::string_view raw) {
  TDataLine line = ReadDataLine(raw, previousCrLf_);
  previousCrLf_ = line.LineEnd == TLineEnd::kCrLf;
  if (line.End) return EndOfData();
  TSmtpTransaction& t = *transaction_;
  // One log line per message, however many such dots it holds.
  if (line.Guarded && !t.GuardLogged) {
    t.GuardLogged = true;
    log_->Writef(TOneLog::kError,
                 "SMTP-SERVER ERROR Lone \".\" without CR LF kept in the data from %s[%s]",
                 PeerHost.c_str(), PeerText.c_str());
  }
  if (SizeCheck) {
    // Dropped lines count as well, so the sum stays over the limit and EndOfData sees it. With a
    // limit of 1000 and two lines of 600, the second makes 1200 and isn't stored.
    t.DataSize += static_cast<long long>(line.Received);
    // Past the limit lines are dropped; the 552 reply comes at the end.
    if (t.DataSize > mail_.Option().Size) return true;
  }
  return StoreLine(std::move(line.Text));
}

// Header lines pass the replace rules, the empty line that ends the header
// brings the addition lines before it; body lines are written as they are.
bool TSmtpServer::StoreLine(std::string text) {
  TSmtpTransaction& t = *transaction_;
  if (t.InHeader && !text.empty()) {
    // Counted before the replace rules run, so a rule that changes or removes Received lines can't
    // hide a mail loop from the hop limit.
    if (IsKey(text, "Received:")) ++t.Hops;
    std::string pattern;
    bool replaced;
    {
      // A shared lock lets sessions read the rules side by side; it is released before the logging
      // and the file write.
      std::shared_lock rules(mail_.RulesLock());
      replaced = rewriter_.ReplaceLine(mail_.Replace(), text, pattern);
    }
    // A loop, because more than one rule may have gone over its limit, and apart from whether
    // another rule replaced the line.
    while (auto hit = rewriter_.TakeOverLimit()) {
      log_->Writef(TOneLog::kError,
                   "SMTP-SERVER ERROR Header Replace [%s] over its match limit, not applied to "
                   "this message from %s[%s]",
                   hit->c_str(), PeerHost.c_str(), PeerText.c_str());
    }
    if (replaced) {
      log_->Writef(TOneLog::kDebug, "SMTP-SERVER Header Replace [%s]->[%s]", pattern.c_str(),
                   text.c_str());
      // A rule that leaves nothing deletes the line. Written out, the empty line would end the
      // header in the stored message.
      if (text.empty()) return true;
    }
    // WriteFailed destroys the transaction t refers to, so its result is returned at once and t
    // isn't touched again.
    return t.WriteDataLine(text) || WriteFailed();
  }
  if (t.InHeader) {
    // Cleared at the first empty line, so the empty lines of the body bring no further additions.
    t.InHeader = false;
    // The lines are copied under the lock and written after it, so a slow disk doesn't hold up a
    // change of the rules.
    std::vector<std::string> additions;
    {
      std::shared_lock rules(mail_.RulesLock());
      const TData& list = mail_.Addition();
      for (int i = 0; i < list.RecordCount(); ++i) {
        const TOneData* rule = list.Record(i);
        if (rule != nullptr && rule->Enabled) additions.push_back(rule->Fields[0]);
      }
    }
    for (const std::string& addition : additions) {
      if (!t.WriteDataLine(addition)) return WriteFailed();
      log_->Writef(TOneLog::kDebug, "SMTP-SERVER Header Adition [%s]", addition.c_str());
    }
  }
  // Writes a body line, or the empty line that must follow the additions to close the header.
  return t.WriteDataLine(text) || WriteFailed();
}

void TSmtpServer::LogFilters(TDataVerdict verdict, const std::string& summary) {
  // The verdict's number picks the word, so the words must stand in the order of TDataVerdict, and
  // a new verdict needs one here.
  static constexpr const char* kWords[] = {"deliver", "reject", "tempfail", "discard",
                                           "quarantine"};
  log_->Writef(TOneLog::kNormal, "SMTP-SERVER Filters %s %s: %s from %s[%s]", queueId_.c_str(),
               kWords[static_cast<int>(verdict)], summary.c_str(), PeerHost.c_str(),
               PeerText.c_str());
}

bool TSmtpServer::WriteFailed() {
  // Logged first, because SetPhase destroys the transaction that holds TmpPath.
  log_->Writef(TOneLog::kError, "SMTP-SERVER ERROR write to temporary file failed [%s]",
               transaction_->TmpPath.c_str());
  SetPhase(TPhase::kIdle);
  return Reply("450 ");
}

bool TSmtpServer::EndOfData() {
  TSmtpTransaction& t = *transaction_;
  if (SizeCheck && t.DataSize > mail_.Option().Size) {
    // Copied for the log line, since t is gone after SetPhase; the hop count below is kept the
    // same way.
    const long long size = t.DataSize;
    SetPhase(TPhase::kIdle);
    log_->Writef(TOneLog::kNormal,
                 "SMTP-SERVER 552 Requested mail action aborted: exceeded storage allocation "
                 "size=%lldbyte",
                 size);
    return Reply("552 Requested mail action aborted: exceeded storage allocation");
  }
  // Each server on the way adds a Received line, so too many of them point to a message going in
  // circles.
  if (t.Hops > kMaxHops) {
    const int hops = t.Hops;
    SetPhase(TPhase::kIdle);
    log_->Writef(TOneLog::kError, "SMTP-SERVER ERROR Too many hops (%d) from %s[%s]", hops,
                 PeerHost.c_str(), PeerText.c_str());
    return Reply("554 Too many hops");
  }
  // What is still buffered must reach the file before the filters and the delivery read it by its
  // path.
  if (!t.Flush() || !t.Close()) return WriteFailed();
  TReceivedMessage message(t.TmpPath);
  TDataOutcome outcome;
  if (!dataChecks_.Empty()) {
    std::vector<std::string> recipients;
    // One string per group, so recipients that share a group arrive joined by ";".
    for (int i = 0; i < t.Rcpts.Count(); ++i) recipients.push_back(t.Rcpts.RcptText(i));
    std::string summary;
    outcome = dataChecks_.Run(Facts(), t.Sender, recipients, message, &summary);
    // A discard asked for during the dialogue replaces only an acceptance; a reject, tempfail or
    // quarantine stands. It must be read before SetPhase, whose Reset clears it.
    if (outcome.Verdict == TDataVerdict::kAccept && sessionChecks_.Discarding())
      outcome.Verdict = TDataVerdict::kDiscard;
    // The filters may have taken every recipient away.
    if (outcome.Verdict == TDataVerdict::kAccept && message.ChangedRecipients() &&
        message.ChangedRecipients()->empty())
      outcome.Verdict = TDataVerdict::kDiscard;
    if (!summary.empty()) LogFilters(outcome.Verdict, summary);
    switch (outcome.Verdict) {
      case TDataVerdict::kReject:
      case TDataVerdict::kTempFail:
        SetPhase(TPhase::kIdle);
        return RefuseWith(outcome.Reply);
      case TDataVerdict::kDiscard:
        SetPhase(TPhase::kIdle);
        // The client gets the same 250 as for a stored message, so it doesn't send this one again.
        return Link().SendFinalLine("250 OK");
      default:
        break;
    }
  }
  // A sender changed by a filter goes before the one given with MAIL.
  const std::string& sender = message.ChangedSender().value_or(t.Sender);
  TRcptList groups([this](std::string_view a) { return mail_.IsLocalDomain(a); });
  if (message.ChangedRecipients()) {
    // Changed recipients pass through AddRcpt again, so they are grouped by the same domain and
    // size rules as those of the dialogue.
    for (const std::string& rcpt : *message.ChangedRecipients()) groups.AddRcpt(rcpt);
  }
  // May refer into the transaction, so it is valid only until SetPhase below.
  const TRcptList& rcpts = message.ChangedRecipients() ? groups : t.Rcpts;
  std::vector<TDf> envelopes;
  const std::string tls = TlsText();
  const std::string with = ReceivedWith(Extended, InTls(), !AuthUser.empty());
  // Only the office's own mail is signed: a local sender from a trusted host or a login.
  const bool sign = (mail_.Relay().TrustsHost(PeerIp) || !AuthUser.empty()) &&
                    sender.find('@') != std::string::npos && mail_.IsLocalDomain(sender);
  // The option is tested first, which spares loading the message when there is no junk folder.
  const bool junk = mail_.Option().JunkFolder != 0 && MarkedAsSpam(message);
  // One envelope per group: two addresses at one remote domain and one local address make two.
  // What was worked out above for the message is the same in each.
  for (int i = 0; i < rcpts.Count(); ++i) {
    envelopes.push_back(TDf::Create(sender, rcpts.RcptText(i), PeerHost, PeerText, ConnectDate));
    envelopes.back().Junk = junk;
    envelopes.back().Tls = tls;
    envelopes.back().Helo = HeloName;
    envelopes.back().With = with;
    envelopes.back().Sign = sign;
  }
  const unsigned thread = CurrentThreadNumber();
  // A quarantined message is held instead of delivered. Hold's bool is turned into a TSaveResult,
  // so both ways end in the same test.
  const TSaveResult result =
      outcome.Verdict == TDataVerdict::kQuarantine
          ? (mail_.Held().Hold(thread, envelopes, message.Path(), outcome.Reason)
                 ? TSaveResult::kSaved
                 : TSaveResult::kIoError)
          : mail_.Delivery().DeliverMessage(thread, envelopes, message.Path(), true);
  // The message was opened on the transaction's temporary file, so the transaction ends only after
  // the saving, whatever the result.
  SetPhase(TPhase::kIdle);
  // A 450 is temporary: the client keeps the message and tries again later.
  if (result != TSaveResult::kSaved) return Reply("450 MailBox Error");
  // The message is stored: the client learns it even when the servers stop
  // meanwhile, or it would send the message a second time.
  return Link().SendFinalLine("250 OK");
}

}  // namespace pelmar
