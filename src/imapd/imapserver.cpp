// The IMAP server dialogue: greeting, command table, login and the
// commands of the authenticated and selected phases.
#include "imapd/imapserver.h"

#include <algorithm>
#include <random>

#include "defence/loginguard.h"
#include "foundation/asciicase.h"
#include "foundation/base64.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "imapd/imapfetch.h"
#include "imapd/imapflags.h"
#include "imapd/imapinput.h"
#include "imapd/imapselected.h"
#include "imapd/imapsequence.h"
#include "imapd/imapsource.h"
#include "mail/mail.h"
#include "mail/saslserver.h"
#include "relay/lastlogin.h"
#include "store/mailbox.h"
#include "store/storedtext.h"
#include "store/storefile.h"
#include "store/userfolders.h"

namespace pelmar {

namespace {

constexpr const char* kPrefix = "IMAP-SERVER";

using TPhase = TImapServer::TPhase;
// Phase masks for the command table. The greeting, the login pause, IDLE and logout have none, as
// Step deals with them before a command is read.
constexpr unsigned kNotAuth = PhaseBit(TPhase::kNotAuthenticated);
constexpr unsigned kAuth = PhaseBit(TPhase::kAuthenticated);
constexpr unsigned kSel = PhaseBit(TPhase::kSelected);
constexpr unsigned kLoggedIn = kAuth | kSel;
constexpr unsigned kAny = kNotAuth | kAuth | kSel;

}  // namespace

// The dialogue; a verb matches whole, ignoring case. Rows with a UID form
// are also taken after "UID".
const TImapServer::TCommandEntry TImapServer::kCommands[] = {
    {"CAPABILITY", kAny, &TImapServer::Capability, false},
    {"NOOP", kAny, &TImapServer::Noop, false},
    {"LOGOUT", kAny, &TImapServer::Logout, false},
    {"ID", kAny, &TImapServer::Id, false},
    {"STARTTLS", kNotAuth, &TImapServer::StartTlsCommand, false},
    {"LOGIN", kNotAuth, &TImapServer::Login, false},
    {"AUTHENTICATE", kNotAuth, &TImapServer::Authenticate, false},
    {"ENABLE", kAuth, &TImapServer::Enable, false},
    {"SELECT", kLoggedIn, &TImapServer::Select, false},
    {"EXAMINE", kLoggedIn, &TImapServer::Select, false},
    {"NAMESPACE", kLoggedIn, &TImapServer::Namespace, false},
    {"IDLE", kLoggedIn, &TImapServer::Idle, false},
    {"CREATE", kLoggedIn, &TImapServer::Create, false},
    {"DELETE", kLoggedIn, &TImapServer::Delete, false},
    {"RENAME", kLoggedIn, &TImapServer::Rename, false},
    {"SUBSCRIBE", kLoggedIn, &TImapServer::Subscribe, false},
    {"UNSUBSCRIBE", kLoggedIn, &TImapServer::Subscribe, false},
    {"LIST", kLoggedIn, &TImapServer::List, false},
    {"LSUB", kLoggedIn, &TImapServer::List, false},
    {"STATUS", kLoggedIn, &TImapServer::Status, false},
    {"APPEND", kLoggedIn, &TImapServer::Append, false},
    {"COPY", kSel, &TImapServer::Copy, true},
    {"MOVE", kSel, &TImapServer::Copy, true},
    {"CHECK", kSel, &TImapServer::Noop, false},
    {"CLOSE", kSel, &TImapServer::Close, false},
    {"UNSELECT", kSel, &TImapServer::Unselect, false},
    {"EXPUNGE", kSel, &TImapServer::Expunge, true},
    {"SEARCH", kSel, &TImapServer::Search, true},
    {"SORT", kSel, &TImapServer::Sort, true},
    {"FETCH", kSel, &TImapServer::Fetch, true},
    {"STORE", kSel, &TImapServer::Store, true},
};

std::error_code StartImapServer(TMail& mail, const std::string& address, int port,
                                TListenMode mode) {
  return TServerSession::Start(std::make_unique<TImapServer>(mail), address, port, mode);
}

TImapServer::TImapServer(TMail& mail)
    : TServerSession(mail, kPrefix, &TMailOption::ImapServerTimeOut, &TMailOption::Pop3Resolve),
      logLevel_(mail.Log().Level()) {
  // The option is the wait between commands, which a parked session spends.
  lines_.SetTimeout(kLineSeconds);
}

TImapServer::~TImapServer() = default;

std::unique_ptr<TServerSession> TImapServer::NewWorker() {
  return std::make_unique<TImapServer>(mail_);
}

// Destroying the selection takes its watch off the box, so changes there stop reaching a session
// that has ended.
void TImapServer::EndSession() { selected_.reset(); }

std::string TImapServer::BusyLine() const {
  return "* BYE [UNAVAILABLE] Too many connections, try again later";
}

// The server is going down: the one unsolicited goodbye IMAP has.
std::string TImapServer::StopLine() const { return "* BYE [UNAVAILABLE] Server shutting down"; }

const char* TImapServer::PhaseName(TPhase phase) {
  switch (phase) {
    case TPhase::kGreeting:
      return "greeting";
    case TPhase::kNotAuthenticated:
      return "not authenticated";
    case TPhase::kAuthenticated:
      return "authenticated";
    case TPhase::kSelected:
      return "selected";
    case TPhase::kAuthPause:
      return "auth pause";
    case TPhase::kLogout:
      return "logout";
    case TPhase::kIdle:
      return "idle";
  }
  return "?";
}

// The trace gets the old phase and the new one before phase_ changes; setting the same phase again
// isn't traced.
void TImapServer::SetPhase(TPhase phase) {
  if (phaseTrace_ && phase != phase_) phaseTrace_(phase_, phase);
  phase_ = phase;
}

// ---- Sending ----

bool TImapServer::Send(std::string_view text) {
  // Traced sessions send line by line so that every line is logged as sent.
  if (logLevel_ >= TOneLog::kTrace) {
    // Text collected earlier goes out first, or the traced lines would overtake it.
    if (!Flush()) return false;
    while (true) {
      size_t end = text.find("\r\n");
      if (!Link().SendLine(text.substr(0, end))) return false;
      if (end == std::string_view::npos) return true;
      text.remove_prefix(end + 2);
    }
  }
  out_.append(text).append("\r\n");
  // Lines are collected until kSendBuffer is reached, so true means taken, not sent: a caller that
  // needs the client to see the text before it goes on has to call Flush.
  return out_.size() < kSendBuffer || Flush();
}

bool TImapServer::Flush() {
  if (out_.empty()) return true;
  bool ok = Link().SendBlock(out_);
  // Emptied whether or not the send worked, so a later Flush doesn't repeat the text.
  out_.clear();
  return ok;
}

// ---- Steps ----

bool TImapServer::Step() {
  // The phases listed here do their own work and return; the others go on to wait for, read and
  // run one command. True keeps the session, also when it has just been parked, and false ends it.
  switch (phase_) {
    case TPhase::kGreeting:
      return Greet();
    case TPhase::kAuthPause:
      return EndAuthPause();
    case TPhase::kLogout:
      return false;
    case TPhase::kIdle:
      return IdleStep();
    default:
      break;
  }
  bool parked = false;
  if (!AwaitCommand(parked)) return false;
  if (parked) return true;
  std::string command;
  TImapInput::TResult result;
  // A client may wait for the line that asks for its literal before it sends more, so each line is
  // flushed at once instead of being collected.
  TImapInput input(Link(), [this](std::string_view line) { return Send(line) && Flush(); });
  // This limit goes with announcing LITERAL- in Capabilities; the two have to change together.
  if (phase_ == TPhase::kNotAuthenticated) input.SetNonSyncLimit(TImapInput::kMaxNonSyncLiteral);
  if (!input.Read(
          command, [this](std::string_view line) { return LiteralLimit(line); }, result))
    return false;
  if (result == TImapInput::TResult::kRefused) return true;
  if (result == TImapInput::TResult::kFatal) {
    Untagged("BYE Protocol error");
    Flush();
    return false;
  }
  return Command(command);
}

// Runs twice for a command that hasn't arrived yet: the first call notes the time and parks, the
// second finds waitingSince_ set and decides between the timeout and the read. Input already
// received skips all this, even if the limit has passed meanwhile. False ends the session;
// `parked` tells Step to return without reading.
bool TImapServer::AwaitCommand(bool& parked) {
  using TClock = std::chrono::steady_clock;
  const auto limit = std::chrono::seconds(mail_.Option().ImapServerTimeOut);
  if (Link().Pending()) {
    waitingSince_.reset();
    return true;
  }
  if (waitingSince_) {
    // Back from the park: the client's time is up, or the read finds out
    // what woke us (a close, a line).
    const bool expired = TClock::now() - *waitingSince_ >= limit;
    waitingSince_.reset();
    if (!expired) return alive_->Alive();
    log_->Writef(TOneLog::kDebug, "IMAP-SERVER %s idle for too long", user_.c_str());
    Untagged("BYE Autologout; idle for too long");
    Flush();
    return false;
  }
  waitingSince_ = TClock::now();
  TWake wake;
  wake.At = *waitingSince_ + limit;
  wake.Readable = true;
  Park(wake);
  parked = true;
  return true;
}

// Thousands of sessions may wait at once: a parked one keeps no send buffer.
void TImapServer::Park(const TWake& wake) {
  // A swap gives the memory back, where clear would keep the capacity. Text not yet flushed is
  // lost here, so callers have to flush first.
  std::string().swap(out_);
  Link().Park(wake);
}

// A Size of zero or less falls back to kMaxAppend. The same number is announced as APPENDLIMIT and
// applied to the literal by LiteralLimit, so a client is told the bound it will meet.
uint64_t TImapServer::AppendLimit() const {
  const int size = mail_.Option().Size;
  return size > 0 ? static_cast<uint64_t>(size) : kMaxAppend;
}

// Looks at a command whose literal is still to come and reads just the tag and the verb. "a1
// APPEND" gets the large limit; other verbs, and a line that can't be read that far, get
// kMaxLiteral.
uint64_t TImapServer::LiteralLimit(std::string_view line) const {
  TImapParser parser(line);
  std::optional<std::string> verb;
  if (parser.Atom() && parser.Space()) verb = parser.Atom();
  return verb && SameWord(*verb, "APPEND") ? AppendLimit() : TImapInput::kMaxLiteral;
}

bool TImapServer::Greet() {
  // A blocked password guesser gets no session.
  if (mail_.Logins().Blocked(PeerText)) {
    Untagged("BYE [UNAVAILABLE] Too many failed logins, try again later");
    Flush();
    return false;
  }
  SetPhase(TPhase::kNotAuthenticated);
  return Untagged(Format("OK [CAPABILITY %s] %s IMAP server ready", Capabilities().c_str(),
                         mail_.Option().ServerName.c_str())) &&
         Flush();
}

const TImapServer::TCommandEntry* TImapServer::Find(std::string_view verb) const {
  for (const TCommandEntry& entry : kCommands)
    if (SameWord(entry.Verb, verb)) return &entry;
  return nullptr;
}

// Runs one command: tag, verb, table row, phase check, handler. A handler leaves its outcome in
// c.Result and returns true, or returns false to end the session. True with an empty Result means
// that the tagged answer was sent already or comes later, as with IDLE and a failed login.
bool TImapServer::Command(std::string_view line) {
  TImapParser parser(line);
  std::optional<std::string> tag = parser.Atom();
  // Without a usable tag there is nothing to address the answer to, so the BAD goes out untagged.
  // A tag of * is refused because the answer would look untagged itself.
  if (!tag || TagOf(line) == "*" || !parser.Space()) {
    return Send("* BAD Missing command tag") && Flush();
  }
  std::optional<std::string> verb = parser.Atom();
  // A missing verb, or nothing after UID, becomes an empty word that no row of the table matches,
  // and so ends as an unknown command.
  TCommand c{*tag, AsciiUpper(verb.value_or("")), false, parser, {}};
  if (c.Verb == "UID") {
    std::optional<std::string> sub = parser.Space() ? parser.Atom() : std::nullopt;
    c.Uid = true;
    c.Verb = AsciiUpper(sub.value_or(""));
  }
  const TCommandEntry* entry = Find(c.Verb);
  // UID in front of a command without that form, such as UID SELECT, is refused as unknown as
  // well.
  if (entry == nullptr || (c.Uid && !entry->HasUidForm)) {
    return Send(c.Tag + " BAD Unknown command") && Flush();
  }
  if ((entry->Phases & PhaseBit(phase_)) == 0) {
    // The order of the tests picks the reason. FETCH after login without a folder has just kSel in
    // its row; ENABLE with a folder selected has kAuth; what remains, such as a second LOGIN,
    // belongs to the time before login.
    const char* why = phase_ == TPhase::kNotAuthenticated ? "Please log in first"
                      : entry->Phases == kSel             ? "No mailbox selected"
                      : (entry->Phases & kAuth) != 0      ? "Not while a mailbox is selected"
                                                          : "Already logged in";
    return Send(c.Tag + " BAD " + why) && Flush();
  }
  const bool keep = (this->*entry->Handler)(c);
  if (!keep) {
    Flush();
    return false;
  }
  if (c.Result.empty()) return Flush();
  // The parser's own message says more exactly what was wrong than the handler's general one, so
  // it replaces the text of a BAD. NO and OK results are left as they are.
  if (c.Result.starts_with("BAD") && !parser.Error().empty()) c.Result = "BAD " + parser.Error();
  // Expunges wait while numbers may still be in use by the client.
  if (selected_) Updates(c.Uid || (c.Verb != "FETCH" && c.Verb != "STORE" && c.Verb != "SEARCH"));
  const bool sent = Send(c.Tag + " " + c.Result) && Flush();
  // Headers the command read go to the folder's cache file once it is answered.
  if (selected_) selected_->Headers()->Save(selected_->State());
  return sent;
}

void TImapServer::Updates(bool expunges) {
  std::vector<std::string> lines;
  selected_->Update(expunges, {enabled_.QResync, enabled_.CondStore}, lines);
  for (const std::string& line : lines) Send(line);
}

// ---- Any phase ----

bool TImapServer::StartTlsOffered() const {
  // Capabilities and StartTlsCommand both ask here, so what is announced and what is accepted
  // agree. A listener that starts in TLS, or a session already in it, has nothing to switch to.
  return TlsReady() && !InTls() && Mode() != TListenMode::kTls && mail_.Option().ImapStartTls != 0;
}

bool TImapServer::LoginNeedsTls() const {
  // Loopback connections are exempt. Login and Authenticate ask this again themselves, so a client
  // that ignores LOGINDISABLED is still refused.
  return mail_.Option().ImapTlsLogin != 0 && !InTls() && !FromLoopback();
}

std::string TImapServer::Capabilities() const {
  // The answer depends on phase_, so a caller that changes the phase has to do that before it asks
  // for the list.
  const bool loggedOut = phase_ == TPhase::kNotAuthenticated || phase_ == TPhase::kGreeting;
  // Before login a literal the client doesn't wait for must be small
  // (LITERAL-): nobody unknown makes us read much unasked.
  std::string caps = loggedOut ? "IMAP4rev1 IMAP4rev2 LITERAL-" : "IMAP4rev1 IMAP4rev2 LITERAL+";
  caps +=
      " SASL-IR ID ENABLE IDLE NAMESPACE UNSELECT UIDPLUS MOVE CHILDREN LIST-EXTENDED "
      "LIST-STATUS SPECIAL-USE STATUS=SIZE BINARY ESEARCH SEARCHRES SORT SORT=DISPLAY CONDSTORE "
      "QRESYNC UTF8=ACCEPT";
  caps += Format(" APPENDLIMIT=%llu", static_cast<unsigned long long>(AppendLimit()));
  if (loggedOut) {
    if (StartTlsOffered()) caps += " STARTTLS";
    if (LoginNeedsTls()) {
      caps += " LOGINDISABLED";
    } else {
      for (std::string_view m : {"PLAIN", "LOGIN", "CRAM-MD5"}) caps += " AUTH=" + std::string(m);
    }
  }
  return caps;
}

bool TImapServer::Capability(TCommand& c) {
  if (!c.Args.AtEnd()) {
    c.Result = "BAD Unexpected arguments";
    return true;
  }
  Untagged("CAPABILITY " + Capabilities());
  c.Result = "OK CAPABILITY completed";
  return true;
}

bool TImapServer::Noop(TCommand& c) {
  c.Result = "OK " + c.Verb + " completed";
  return true;
}

bool TImapServer::Logout(TCommand& c) {
  SetPhase(TPhase::kLogout);
  // The tagged OK is sent here and not left in c.Result, since Command sends no result once a
  // handler has returned false.
  if (Untagged("BYE Logging out") && Flush()) Link().SendFinalLine(c.Tag + " OK LOGOUT completed");
  return false;
}

bool TImapServer::Id(TCommand& c) {
  // The client's identification is read and forgotten.
  Untagged(Format("ID (\"name\" \"%s\" \"version\" \"%s\")", mail_.ProductName().c_str(),
                  mail_.Version().c_str()));
  c.Result = "OK ID completed";
  return true;
}

// ---- Not authenticated ----

bool TImapServer::StartTlsCommand(TCommand& c) {
  if (!StartTlsOffered()) {
    c.Result = InTls() ? "BAD TLS is active already" : "NO STARTTLS not available";
    return true;
  }
  // The OK has to leave in the clear before the handshake begins, so it is sent and flushed here.
  // c.Result stays empty, and no second tagged answer follows.
  if (!Send(c.Tag + " OK Begin TLS negotiation now") || !Flush()) return false;
  return StartTls();
}

bool TImapServer::Login(TCommand& c) {
  std::optional<std::string> user, password;
  if (c.Args.Space()) user = c.Args.AString();
  if (user && c.Args.Space()) password = c.Args.AString();
  if (!password || !c.Args.AtEnd()) {
    c.Result = "BAD Expected user name and password";
    return true;
  }
  if (LoginNeedsTls()) {
    c.Result = "NO [PRIVACYREQUIRED] LOGIN is disabled before TLS";
    return true;
  }
  std::optional<std::string> known = PasswordOf(*user);
  // Compared whole in any case, so that the time tells nothing.
  bool same = known && known->size() == password->size();
  // diff ends at 0 only if the user is known, the lengths agree and each byte agrees. Starting at
  // 1 for unequal lengths makes "abc" fail against "abcd", although the three bytes that are
  // compared are equal.
  unsigned char diff = same ? 0 : 1;
  for (size_t i = 0; known && i < std::min(known->size(), password->size()); ++i)
    diff |= static_cast<unsigned char>((*known)[i] ^ (*password)[i]);
  if (diff == 0) return LoggedIn(c, *user);
  return LoginFailed(c, *user);
}

bool TImapServer::Authenticate(TCommand& c) {
  std::optional<std::string> mechanism = c.Args.Space() ? c.Args.Atom() : std::nullopt;
  std::optional<std::string> initial;
  if (mechanism && c.Args.Space()) initial = c.Args.Atom();
  if (!mechanism || !c.Args.AtEnd()) {
    c.Result = "BAD Expected a mechanism";
    return true;
  }
  if (LoginNeedsTls()) {
    c.Result = "NO [PRIVACYREQUIRED] Authentication is disabled before TLS";
    return true;
  }
  thread_local std::mt19937 random{std::random_device{}()};
  // The <number.time@server> form is that of a CRAM-MD5 challenge. It is made anew for each
  // AUTHENTICATE, so that an answer belongs to one exchange.
  const std::string stamp =
      Format("<%u.%lld@%s>", static_cast<unsigned>(random()),
             static_cast<long long>(std::time(nullptr)), mail_.Option().ServerName.c_str());
  TSaslServer sasl([this](const std::string& user) { return PasswordOf(user); }, stamp);
  using TKind = TSaslServer::TStep::TKind;
  // The SASL part is fed a command line and replies with SMTP codes, so the mechanism and any
  // initial response are put together into one line again. The loop below passes on its challenges
  // as IMAP "+" lines until it reaches a verdict.
  TSaslServer::TStep step =
      sasl.Start("AUTHENTICATE " + *mechanism + (initial ? " " + *initial : ""), true);
  while (step.Kind == TKind::kChallenge) {
    std::string answer;
    if (!Send("+ " + step.Text()) || !Flush()) return false;
    if (!Link().RecvRawLine(answer, [](std::string_view) { return std::string("****"); }))
      return false;
    while (answer.ends_with('\n') || answer.ends_with('\r')) answer.pop_back();
    step = sasl.Answer(answer);
  }
  switch (step.Kind) {
    case TKind::kDone:
      return LoggedIn(c, step.User);
    case TKind::kFailed:
      return LoginFailed(c, step.User);
    default:
      break;
  }
  // A refusal: its SMTP code tells the kind.
  if (step.Reply.starts_with("504")) c.Result = "NO [CANNOT] " + step.Text();
  else if (step.Reply.starts_with("538")) c.Result = "NO [PRIVACYREQUIRED] " + step.Text();
  else c.Result = "BAD " + step.Text();
  return true;
}

// The common end of LOGIN and AUTHENTICATE. box_, user_ and the phase are set only once
// TakeImapPlace has agreed. When it refuses, c.Result holds the NO and the return is still true,
// so the client stays connected, not authenticated, and may try again.
bool TImapServer::LoggedIn(TCommand& c, const std::string& user) {
  TOneBox* box = mail_.GetBox(user);
  if (!TakeImapPlace(c, box->Name())) return true;
  box_ = box;
  user_ = box_->Name();
  mail_.Logins().Succeeded(PeerText, user);
  // Has to come before the call of Capabilities below, which would otherwise list what a client
  // may use before login, such as the AUTH names.
  SetPhase(TPhase::kAuthenticated);
  log_->Writef(TOneLog::kNormal, "IMAP-SERVER %s Login from %s[%s]", user_.c_str(),
               PeerHost.c_str(), PeerText.c_str());
  if (mail_.Option().PopBeforeSmtp > 0 && mail_.LastLogin() != nullptr)
    mail_.LastLogin()->LoginRecord(PeerText);
  MakeDefaultFolders();
  c.Result = "OK [CAPABILITY " + Capabilities() + "] Logged in";
  return true;
}

// A logged-in session leaves the sessions SMTP and POP3 share and its
// peer's count for the IMAP sessions' own bound, by user and address.
bool TImapServer::TakeImapPlace(TCommand& c, const std::string& user) {
  const TMailOption& o = mail_.Option();
  using TAdmit = TSocketThreadBase::TAdmit;
  const TAdmit moved =
      MoveSession(TSocketThreadBase::TPool::kImap, o.ImapSessions, user, o.ImapSessionsPerUser);
  switch (moved) {
    case TAdmit::kAdmitted:
      return true;
    case TAdmit::kSessionsFull:
      log_->Writef(TOneLog::kError, "IMAP-SERVER ERROR No session free for %s from %s[%s] (%d)",
                   user.c_str(), PeerHost.c_str(), PeerText.c_str(), o.ImapSessions);
      c.Result = "NO [UNAVAILABLE] Too many IMAP sessions, try again later";
      return false;
    case TAdmit::kPeerFullFirst:
    case TAdmit::kPeerFull:
      // The first refusal is logged as an error and the repeats at debug level, so that a client
      // that keeps trying doesn't fill the log.
      log_->Writef(moved == TAdmit::kPeerFullFirst ? TOneLog::kError : TOneLog::kDebug,
                   "IMAP-SERVER ERROR Too many sessions of %s from %s[%s] (%d)", user.c_str(),
                   PeerHost.c_str(), PeerText.c_str(), o.ImapSessionsPerUser);
      c.Result = "NO [LIMIT] Too many sessions of this user from this address";
      return false;
  }
  return false;
}

// Gives no answer yet: c.Result stays empty, the tag is kept in pausedTag_ and the session is
// parked for AuthTimeOut seconds. Step then calls EndAuthPause, which sends the NO. Each wrong
// password so costs the client that wait before it can try another.
bool TImapServer::LoginFailed(TCommand& c, const std::string& user) {
  log_->Writef(TOneLog::kError, "IMAP-SERVER ERROR [AUTH] Login refused for %s from %s[%s]",
               user.c_str(), PeerHost.c_str(), PeerText.c_str());
  mail_.Logins().Failed(PeerText, user);
  ++authFailures_;
  pausedTag_ = c.Tag;
  SetPhase(TPhase::kAuthPause);
  TWake wake;
  wake.At = std::chrono::steady_clock::now() + std::chrono::seconds(mail_.Option().AuthTimeOut);
  Park(wake);
  return true;
}

bool TImapServer::EndAuthPause() {
  if (!alive_->Alive()) return false;
  SetPhase(TPhase::kNotAuthenticated);
  if (!Send(pausedTag_ + " NO [AUTHENTICATIONFAILED] Authentication failed")) return false;
  // The failure that reaches kMaxAuthFailures has had its tagged NO like the others; what follows
  // it is a BYE instead of the next command.
  if (authFailures_ < kMaxAuthFailures) return Flush();
  log_->Writef(TOneLog::kError, "IMAP-SERVER ERROR [AUTH] Too many failed logins from %s[%s]",
               PeerHost.c_str(), PeerText.c_str());
  Untagged("BYE Too many failed logins");
  Flush();
  return false;
}

// ---- Authenticated ----

bool TImapServer::Enable(TCommand& c) {
  if (!c.Args.Space()) {
    c.Result = "BAD Expected capability names";
    return true;
  }
  std::string enabled;
  do {
    std::optional<std::string> name = c.Args.Atom();
    if (!name) {
      c.Result = "BAD Expected capability names";
      return true;
    }
    // Names we don't know are passed over, as ENABLE asks.
    const std::string upper = AsciiUpper(*name);
    bool* flag = upper == "CONDSTORE"     ? &enabled_.CondStore
                 : upper == "QRESYNC"     ? &enabled_.QResync
                 : upper == "UTF8=ACCEPT" ? &enabled_.Utf8
                 : upper == "IMAP4REV2"   ? &enabled_.Rev2
                                          : nullptr;
    // The answer names what this command switched on, so a name that is on already is passed over
    // like an unknown one. The continue goes to the loop's condition, which takes the blank before
    // the next name.
    if (flag == nullptr || *flag) continue;
    *flag = true;
    enabled += " " + upper;
    // QRESYNC comes with CONDSTORE.
    if (flag == &enabled_.QResync && !enabled_.CondStore) {
      enabled_.CondStore = true;
      enabled += " CONDSTORE";
    }
  } while (c.Args.Space());
  if (!c.Args.AtEnd()) {
    c.Result = "BAD Expected capability names";
    return true;
  }
  Untagged("ENABLED" + enabled);
  c.Result = "OK ENABLE completed";
  return true;
}

bool TImapServer::Namespace(TCommand& c) {
  Untagged("NAMESPACE ((\"\" \"/\")) NIL NIL");
  c.Result = "OK NAMESPACE completed";
  return true;
}

bool TImapServer::Idle(TCommand& c) {
  if (!Send("+ idling") || !Flush()) return false;
  idleTag_ = c.Tag;
  // IDLE is taken with and without a selected folder, so the phase to return to is remembered. The
  // tagged answer waits for DONE, which is why c.Result stays empty.
  idleFrom_ = phase_;
  idleUntil_ = std::chrono::steady_clock::now() + kIdleTime;
  SetPhase(TPhase::kIdle);
  ParkIdle();
  return true;
}

void TImapServer::ParkIdle() {
  TWake wake;
  wake.At = idleUntil_;
  wake.Readable = true;
  if (selected_) {
    // A change can end the wait through the flag or through the function. The function holds its
    // own copy of Owner and doesn't reach through `this`, as it is called on the thread that
    // changed the box.
    wake.Signal = selected_->ChangedFlag();
    selected_->SetNotify([owner = Owner] {
      if (owner != nullptr) owner->WakeHeld();
    });
  }
  Park(wake);
}

// A parked IDLE goes on here: news of the folder, the client's DONE, or the
// end of its time.
bool TImapServer::IdleStep() {
  if (!alive_->Alive()) return false;
  // News goes before the client's line, so it is told even if DONE has arrived already. Expunges
  // may be sent, as no command that uses message numbers is running.
  if (selected_ && selected_->Changed()) {
    Updates(true);
    // ParkIdle drops the send buffer, so the lines have to be out before it is called.
    if (!Flush()) return false;
  }
  if (Link().Pending()) {
    std::string line;
    if (!Link().RecvRawLine(line)) return false;
    while (line.ends_with('\n') || line.ends_with('\r')) line.pop_back();
    // Outside IDLE the folder no longer wakes the session. Changes still raise the flag, and the
    // client hears of them with its next command.
    if (selected_) selected_->SetNotify({});
    SetPhase(idleFrom_);
    return Send(idleTag_ +
                (SameWord(line, "DONE") ? " OK IDLE terminated" : " BAD Expected DONE")) &&
           Flush();
  }
  // Tested after the pending input, so a DONE that arrives at the last moment still gets its OK.
  if (std::chrono::steady_clock::now() >= idleUntil_) {
    Untagged("BYE IDLE timed out");
    Flush();
    return false;
  }
  ParkIdle();
  return true;
}

TOneBox* TImapServer::FolderNamed(const std::string& name) const {
  return box_->Folders().Find(name);
}

// The saved search result goes with the folder, as its UIDs mean nothing in another one.
void TImapServer::Deselect() {
  selected_.reset();
  saved_.clear();
  SetPhase(TPhase::kAuthenticated);
}

// Reads what may follow the mailbox name. (QRESYNC (7 120 1:50)) gives Validity 7, ModSeq 120 and
// Known 1:50; without QRESYNC `resync` stays empty. On false c.Result is set, and Select returns
// with the earlier folder still selected.
bool TImapServer::ParseSelectParams(TCommand& c, std::optional<TResync>& resync) {
  if (c.Args.AtEnd()) return true;
  if (!c.Args.Space() || !c.Args.Take('(')) {
    c.Result = "BAD Unexpected arguments";
    return false;
  }
  do {
    std::optional<std::string> word = c.Args.Atom();
    if (word && SameWord(*word, "CONDSTORE")) {
      enabled_.CondStore = true;
      continue;
    }
    if (!word || !SameWord(*word, "QRESYNC")) {
      c.Result = "BAD Unknown select parameter";
      return false;
    }
    if (!enabled_.QResync) {
      c.Result = "BAD QRESYNC is not enabled";
      return false;
    }
    // (uidvalidity modseq [known-uids] [(known-seqs known-uids)]); the
    // last pair only helps a server that keeps no history, and is read.
    TResync r;
    std::optional<uint32_t> validity;
    std::optional<uint64_t> modseq;
    if (!c.Args.Space() || !c.Args.Take('(') || !(validity = c.Args.Number()) || !c.Args.Space() ||
        !(modseq = c.Args.Number64())) {
      c.Result = "BAD Bad QRESYNC parameter";
      return false;
    }
    r.Validity = *validity;
    r.ModSeq = *modseq;
    // The blank may lead to the known UIDs or straight to the match data, so an opening
    // parenthesis skips the UIDs. Known then stays unset, and Resync takes it as all UIDs.
    if (c.Args.Space() && !c.Args.Peek('(')) {
      std::optional<std::string> known = c.Args.SequenceSet();
      r.Known = known ? TSequenceSet::Parse(*known) : std::nullopt;
      if (!r.Known) {
        c.Result = "BAD Bad known UIDs";
        return false;
      }
      c.Args.Space();
    }
    if (c.Args.Take('(')) {
      if (!c.Args.SequenceSet() || !c.Args.Space() || !c.Args.SequenceSet() || !c.Args.Take(')')) {
        c.Result = "BAD Bad sequence match data";
        return false;
      }
    }
    if (!c.Args.Take(')')) {
      c.Result = "BAD Bad QRESYNC parameter";
      return false;
    }
    resync = r;
  } while (c.Args.Space());
  if (!c.Args.Take(')') || !c.Args.AtEnd()) {
    c.Result = "BAD Bad select parameters";
    return false;
  }
  return true;
}

bool TImapServer::Select(TCommand& c) {
  const bool examine = c.Verb == "EXAMINE";
  std::optional<std::string> name = MailboxArg(c);
  if (!name) return true;
  std::optional<TResync> resync;
  if (!ParseSelectParams(c, resync)) return true;
  const bool wasSelected = selected_ != nullptr;
  TOneBox* box = FolderNamed(*name);
  // From here on the earlier selection is given up, even if the new folder turns out not to exist;
  // the bad arguments handled above leave it in place.
  saved_.clear();
  if (wasSelected) {
    selected_.reset();
    Untagged("OK [CLOSED] Previous mailbox closed");
  }
  if (box == nullptr) {
    SetPhase(TPhase::kAuthenticated);
    c.Result = "NO [NONEXISTENT] Mailbox doesn't exist";
    return true;
  }
  // Taken before the view: a client told too low a value only hears of a
  // change twice.
  box->State().Sync();
  const uint64_t highest = box->State().HighestModSeq();
  selected_ = std::make_unique<TImapSelected>(*box, examine);
  TFolderState& state = selected_->State();
  std::shared_ptr<const TFolderView> view = state.View();
  std::set<std::string> keywords;
  uint32_t unseen = 0;
  for (size_t i = 0; i < view->size(); ++i) {
    const TFolderMessage& m = (*view)[i];
    keywords.insert(m.Keywords.begin(), m.Keywords.end());
    // This view is fetched after selected_ took its own, so it may hold a message that came in
    // between. That one has no number yet and SeqOf gives 0 for it. `unseen` keeps the first
    // number found, with 0 for none.
    if (unseen == 0 && (m.Flags & kFlagSeen) == 0 && selected_->SeqOf(m.Uid) != 0)
      unseen = selected_->SeqOf(m.Uid);
  }
  std::string flags = kSystemFlags;
  for (const std::string& k : keywords) flags += " " + k;
  Untagged("FLAGS (" + flags + ")");
  Untagged(examine ? std::string("OK [PERMANENTFLAGS ()] Read-only mailbox")
                   : "OK [PERMANENTFLAGS (" + flags + " \\*)] Flags permitted");
  Untagged(Format("%u EXISTS", selected_->Count()));
  // IMAP4rev2 dropped RECENT and the UNSEEN code from this answer and has the LIST line instead.
  if (enabled_.Rev2) {
    Untagged("LIST () \"/\" " + WireName(*name));
  } else {
    Untagged("0 RECENT");
    if (unseen != 0) Untagged(Format("OK [UNSEEN %u] First unseen", unseen));
  }
  Untagged(Format("OK [UIDVALIDITY %u] UIDs valid", state.UidValidity()));
  Untagged(Format("OK [UIDNEXT %u] Predicted next UID", state.UidNext()));
  Untagged(Format("OK [HIGHESTMODSEQ %llu] Highest", static_cast<unsigned long long>(highest)));
  // Under another UIDVALIDITY the client's UIDs don't name the same messages any more, so what it
  // says it knows is passed over.
  if (resync && resync->Validity == state.UidValidity()) Resync(*resync);
  SetPhase(TPhase::kSelected);
  c.Result = examine ? "OK [READ-ONLY] EXAMINE completed" : "OK [READ-WRITE] SELECT completed";
  return true;
}

// The client knew the folder as of a modseq: the messages gone since (as
// far as the state can tell, all it knew of that are gone) and those
// changed since.
void TImapServer::Resync(const TResync& resync) {
  const std::vector<uint32_t>& uids = selected_->Uids();
  // The last UID given out, not the last one present, so that messages gone from the end of the
  // folder are told as well.
  const uint32_t last = selected_->State().UidNext() - 1;
  const TSequenceSet known = resync.Known.value_or(*TSequenceSet::Parse("1:*"));
  // With `last` at 10, 1:10 known and the UIDs 1, 2 and 5 to 10 present, this is "3:4".
  const std::string vanished = known.MissingText(last, uids);
  if (!vanished.empty()) Untagged("VANISHED (EARLIER) " + vanished);
  std::vector<uint32_t> asked = resync.Known ? resync.Known->Values(last, uids) : uids;
  ReportChanged(asked, resync.ModSeq);
}

void TImapServer::ReportChanged(const std::vector<uint32_t>& uids, uint64_t modseq) {
  for (uint32_t uid : uids) {
    const TFolderMessage* m = selected_->Message(uid);
    // Strictly greater, as a message last changed at the very modseq the client names is known to
    // it already.
    if (m == nullptr || m->ModSeq <= modseq) continue;
    Untagged(Format("%u FETCH (UID %u FLAGS %s MODSEQ (%llu))", selected_->SeqOf(uid), uid,
                    FlagsText(*m).c_str(), static_cast<unsigned long long>(m->ModSeq)));
  }
}

// ---- Selected ----

bool TImapServer::Close(TCommand& c) {
  if (!selected_->ReadOnly()) {
    // A throwaway command takes the NO that ExpungeDeleted may set, so that it can't end up in the
    // answer to CLOSE. Nothing is reported, since the numbering ends with the selection.
    TCommand silent{c.Tag, c.Verb, false, c.Args, {}};
    // A box POP3 holds keeps its messages; the close still succeeds.
    ExpungeDeleted(silent, nullptr, false);
  }
  Deselect();
  c.Result = "OK CLOSE completed";
  return true;
}

bool TImapServer::Unselect(TCommand& c) {
  Deselect();
  c.Result = "OK UNSELECT completed";
  return true;
}

bool TImapServer::Expunge(TCommand& c) {
  std::optional<std::vector<uint32_t>> uids;
  if (c.Uid) {
    uids = c.Args.Space() ? SetUids(c) : std::nullopt;
    if (!uids) {
      if (c.Result.empty()) c.Result = "BAD Expected a UID set";
      return true;
    }
  }
  if (selected_->ReadOnly()) {
    c.Result = "NO [READ-ONLY] Mailbox is read-only";
    return true;
  }
  if (!ExpungeDeleted(c, uids ? &*uids : nullptr, true)) return true;
  c.Result = enabled_.QResync
                 ? Format("OK [HIGHESTMODSEQ %llu] EXPUNGE completed",
                          static_cast<unsigned long long>(selected_->State().HighestModSeq()))
                 : std::string("OK EXPUNGE completed");
  return true;
}

// Removes the messages marked \Deleted among those the client knows and, if `uids` is given, in
// that list, which has to be ascending for the binary search. False means that c.Result holds a
// NO; finding nothing to remove counts as success. With `report` the EXPUNGE or VANISHED lines go
// out before the caller's tagged answer.
bool TImapServer::ExpungeDeleted(TCommand& c, const std::vector<uint32_t>* uids, bool report) {
  TOneBox& box = selected_->Box();
  std::vector<uint32_t> gone;
  std::vector<std::string> bases;
  for (uint32_t uid : selected_->Uids()) {
    const TFolderMessage* m = selected_->Message(uid);
    if (m == nullptr || (m->Flags & kFlagDeleted) == 0) continue;
    if (uids && !std::binary_search(uids->begin(), uids->end(), uid)) continue;
    gone.push_back(uid);
    bases.push_back(m->Base);
  }
  if (gone.empty()) return true;
  // While a POP3 client holds the box its numbering must not change.
  if (FileExists(box.Dir() + "LOGIN")) {
    c.Result = "NO [INUSE] Mailbox in use by a POP3 session";
    return false;
  }
  bool ok = box.RemoveMessages(bases);
  selected_->State().Forget(gone);
  if (!ok) {
    c.Result = "NO [SERVERBUG] Some messages could not be removed";
    return false;
  }
  if (report) Updates(true);
  return true;
}

// Turns a command's set into UIDs the client knows, mapping sequence numbers unless c.Uid is set.
// `raw` gets the set in the command's own terms, so it names UIDs only for a UID command; Fetch
// needs it for VANISHED, which ParseModifiers allows only there. None means that c.Result is set.
std::optional<std::vector<uint32_t>> TImapServer::SetUids(TCommand& c, TSequenceSet* raw) {
  const std::vector<uint32_t>& uids = selected_->Uids();
  if (c.Args.Take('$')) {
    // The saved result, of the messages still there.
    std::vector<uint32_t> result;
    for (uint32_t uid : saved_)
      if (selected_->SeqOf(uid) != 0) result.push_back(uid);
    if (raw) *raw = *TSequenceSet::Parse(saved_.empty() ? "*" : SequenceText(saved_));
    return result;
  }
  std::optional<std::string> text = c.Args.SequenceSet();
  std::optional<TSequenceSet> set = text ? TSequenceSet::Parse(*text) : std::nullopt;
  if (!set) {
    c.Result = "BAD Bad sequence set";
    return std::nullopt;
  }
  if (raw) *raw = *set;
  if (c.Uid) return set->Values(uids.empty() ? 0 : uids.back(), uids);
  std::vector<uint32_t> all(uids.size());
  // Values picks from 1 to the message count. With the UIDs 10, 20 and 30, the set 2:* gives the
  // numbers 2 and 3, and so the UIDs 20 and 30.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint32_t>(i + 1);
  // Numbers beyond the messages the client knows name nothing.
  std::vector<uint32_t> result;
  for (uint32_t seq : set->Values(static_cast<uint32_t>(uids.size()), all))
    result.push_back(uids[seq - 1]);
  return result;
}

// Reads the modifiers of FETCH or, with `store`, those of STORE. `value` points at the field the
// number goes to and is null for a word the command doesn't have, so CHANGEDSINCE in a STORE is a
// bad modifier.
bool TImapServer::ParseModifiers(TCommand& c, bool store, TModifiers& out) {
  if (!c.Args.Space() || !c.Args.Take('(')) {
    c.Result = "BAD Expected modifiers";
    return false;
  }
  do {
    std::optional<std::string> word = c.Args.Atom();
    const std::string name = AsciiUpper(word.value_or(""));
    std::optional<uint64_t>* value = !store && name == "CHANGEDSINCE"    ? &out.ChangedSince
                                     : store && name == "UNCHANGEDSINCE" ? &out.UnchangedSince
                                                                         : nullptr;
    if (!store && name == "VANISHED") {
      out.Vanished = true;
      continue;
    }
    std::optional<uint64_t> number;
    if (value == nullptr || !c.Args.Space() || !(number = c.Args.Number64())) {
      c.Result = "BAD Bad modifier";
      return false;
    }
    *value = number;
  } while (c.Args.Space());
  if (!c.Args.Take(')')) {
    c.Result = "BAD Bad modifiers";
    return false;
  }
  // VANISHED only tells UIDs of a resynchronising client.
  if (out.Vanished && (!c.Uid || !enabled_.QResync || !out.ChangedSince)) {
    c.Result = "BAD VANISHED needs UID FETCH with CHANGEDSINCE under QRESYNC";
    return false;
  }
  // A client that uses these modifiers deals in modseqs, so from here on it is told them as if it
  // had enabled CONDSTORE.
  enabled_.CondStore = true;
  return true;
}

bool TImapServer::Fetch(TCommand& c) {
  TSequenceSet asked;
  std::optional<std::vector<uint32_t>> uids = c.Args.Space() ? SetUids(c, &asked) : std::nullopt;
  std::vector<TFetchItem> items;
  TModifiers modifiers;
  if (!uids || !c.Args.Space() || !ParseFetchItems(c.Args, items) ||
      (!c.Args.AtEnd() && !ParseModifiers(c, false, modifiers)) || !c.Args.AtEnd()) {
    if (c.Result.empty()) c.Result = "BAD Bad FETCH arguments";
    return true;
  }
  auto has = [&](TFetchItem::TKind kind) {
    return std::any_of(items.begin(), items.end(),
                       [kind](const TFetchItem& i) { return i.Kind == kind; });
  };
  if (c.Uid && !has(TFetchItem::TKind::kUid))
    items.insert(items.begin(), TFetchItem::Of(TFetchItem::TKind::kUid));
  if (has(TFetchItem::TKind::kModSeq)) enabled_.CondStore = true;
  if (modifiers.ChangedSince) {
    if (!has(TFetchItem::TKind::kModSeq))
      items.push_back(TFetchItem::Of(TFetchItem::TKind::kModSeq));
    if (modifiers.Vanished) {
      const std::string gone =
          asked.MissingText(selected_->State().UidNext() - 1, selected_->Uids());
      if (!gone.empty()) Untagged("VANISHED (EARLIER) " + gone);
    }
    // Has to come before \Seen is set below: that gives messages a new modseq, and they would then
    // count as changed since the client's value.
    std::erase_if(*uids, [&](uint32_t uid) {
      const TFolderMessage* m = selected_->Message(uid);
      return m == nullptr || m->ModSeq <= *modifiers.ChangedSince;
    });
  }
  const bool seen = SetsSeen(items) && !selected_->ReadOnly();
  if (seen) {
    TFlagChange change;
    change.Mode = TFlagChange::TMode::kAdd;
    change.Flags = kFlagSeen;
    selected_->State().Store(*uids, change);
    // The view is read again so that Message below gives the flags and modseqs from after the
    // Store.
    selected_->Refresh();
  }
  // A message just marked \Seen shows its new flags (and modseq).
  if (seen && !has(TFetchItem::TKind::kFlags))
    items.push_back(TFetchItem::Of(TFetchItem::TKind::kFlags));
  if (seen && enabled_.CondStore && !has(TFetchItem::TKind::kModSeq))
    items.push_back(TFetchItem::Of(TFetchItem::TKind::kModSeq));
  std::string data;
  for (uint32_t uid : *uids) {
    const TFolderMessage* m = selected_->Message(uid);
    if (m == nullptr) continue;
    TMessageSource source(selected_->Box(), *m, selected_->Headers());
    if (!FetchData(items, *m, source, data)) {
      c.Result = "NO [UNKNOWN-CTE] A part has a transfer encoding this server can't decode";
      return true;
    }
    if (!Send(Format("* %u FETCH (", selected_->SeqOf(uid)) + data + ")")) return false;
    // The new flags went out with this answer, so Update needn't report the same change in a FETCH
    // of its own.
    if (seen) selected_->Reported(uid, m->ModSeq);
  }
  c.Result = std::string(c.Uid ? "OK UID FETCH completed" : "OK FETCH completed");
  return true;
}

bool TImapServer::Store(TCommand& c) {
  std::optional<std::vector<uint32_t>> uids = c.Args.Space() ? SetUids(c) : std::nullopt;
  TModifiers modifiers;
  // Modifiers stand before the item name, so the blank and the parenthesis are looked at here
  // without being taken; ParseModifiers takes them.
  const bool withModifiers = c.Args.Rest().starts_with(" (");
  if (!uids || (withModifiers && !ParseModifiers(c, true, modifiers)) || !c.Args.Space()) {
    if (c.Result.empty()) c.Result = "BAD Bad STORE arguments";
    return true;
  }
  std::optional<std::string> item = c.Args.Atom();
  TFlagChange change;
  std::string name = AsciiUpper(item.value_or(""));
  bool silent = name.ends_with(".SILENT");
  // Cuts off the 7 characters of .SILENT: +FLAGS.SILENT, 13 long, becomes +FLAGS.
  if (silent) name.resize(name.size() - 7);
  if (name == "FLAGS") change.Mode = TFlagChange::TMode::kReplace;
  else if (name == "+FLAGS") change.Mode = TFlagChange::TMode::kAdd;
  else if (name == "-FLAGS") change.Mode = TFlagChange::TMode::kRemove;
  else {
    c.Result = "BAD Bad STORE item";
    return true;
  }
  if (!c.Args.Space() || !ParseFlags(c.Args, change) || !c.Args.AtEnd()) {
    c.Result = "BAD Bad flag list";
    return true;
  }
  if (selected_->ReadOnly()) {
    c.Result = "NO [READ-ONLY] Mailbox is read-only";
    return true;
  }
  std::vector<uint32_t> modified;
  // Without UNCHANGEDSINCE the limit is the largest 64-bit value, which no modseq can exceed, so
  // no message is held back. `modified` receives the UIDs that the condition kept from being
  // changed.
  if (!selected_->State().Store(*uids, change, modifiers.UnchangedSince.value_or(UINT64_MAX),
                                &modified)) {
    c.Result = "NO [SERVERBUG] Flags could not be stored";
    return true;
  }
  selected_->Refresh();
  for (uint32_t uid : *uids) {
    const TFolderMessage* m = selected_->Message(uid);
    if (m == nullptr || std::binary_search(modified.begin(), modified.end(), uid)) continue;
    // Noted for a silent store too, or the next Update would tell the client of its own change.
    selected_->Reported(uid, m->ModSeq);
    // Under CONDSTORE even a silent store tells the new modseq.
    if (silent && !enabled_.CondStore) continue;
    // With CONDSTORE on, a silent store leaves just "MODSEQ (12)", where a plain one gives the
    // FLAGS first and then the MODSEQ.
    std::string data = silent ? std::string() : "FLAGS " + FlagsText(*m);
    if (enabled_.CondStore)
      data += Format("%sMODSEQ (%llu)", data.empty() ? "" : " ",
                     static_cast<unsigned long long>(m->ModSeq));
    if (c.Uid) data = Format("UID %u ", uid) + data;
    Untagged(Format("%u FETCH (%s)", selected_->SeqOf(uid), data.c_str()));
  }
  if (!modified.empty()) {
    std::vector<uint32_t> named;
    // MODIFIED speaks as the command did: UIDs after UID STORE and sequence numbers otherwise.
    // SequenceText joins runs, so 7, 8 and 9 are told as 7:9.
    for (uint32_t uid : modified) named.push_back(c.Uid ? uid : selected_->SeqOf(uid));
    c.Result = "OK [MODIFIED " + SequenceText(named) + "] Conditional STORE failed";
    return true;
  }
  c.Result = c.Uid ? "OK UID STORE completed" : "OK STORE completed";
  return true;
}

}  // namespace pelmar
