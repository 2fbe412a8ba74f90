// SMTP client dialogue: see smtpdialogue.h.
#include "queue/smtpdialogue.h"

#include <cctype>

#include "foundation/conf.h"
#include "foundation/format.h"
#include "queue/authrefusal.h"

namespace pelmar {

namespace {

// The last '@' counts, so for a stored "a@x;b@y" this gives "y", the domain of the last stored
// recipient; without an '@' it is empty.
std::string DomainOf(const std::string& to) {
  size_t at = to.rfind('@');
  return at == std::string::npos ? std::string() : to.substr(at + 1);
}

bool HasKeyword(std::string_view keyword, const char* name) {
  const size_t length = std::char_traits<char>::length(name);
  // The word must end with the name or go on with a space, so a longer keyword that only begins
  // with it does not count. The index relies on IsKey being false for a keyword shorter than the
  // name.
  return IsKey(keyword, name) && (keyword.size() == length || keyword[length] == ' ');
}

}  // namespace

// Stops at the first line that fails; the lines before it are already out, so the caller has to
// give up the connection's dialogue.
bool TSmtpLink::SendGroup(const std::vector<TSmtpLine>& lines) {
  for (const TSmtpLine& line : lines)
    if (!SendLine(line.Line, line.Shown)) return false;
  return true;
}

// "250-SIZE" gives 250 with More set, "250 OK" and a bare "250" give 250 without it, and "25"
// gives code 0.
TReplyCode ReplyCode(std::string_view line) {
  TReplyCode reply;
  if (line.size() < 3) return reply;
  if (line.size() > 3 && line[3] == '-') reply.More = true;
  for (int i = 0; i < 3; ++i) {
    // Digits read so far are dropped, so "25x" is 0 and not 25. More is kept, because OnReply
    // looks at it before the code.
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return TReplyCode{0, reply.More};
    reply.Code = reply.Code * 10 + (line[i] - '0');
  }
  return reply;
}

// Cuts from the end: "a;b;c" becomes c, b, a. The result has at least one element, since an empty
// `to` gives one empty recipient.
std::vector<std::string> RcptOrder(std::string_view to) {
  std::vector<std::string> rcpt;
  while (true) {
    size_t semi = to.rfind(';');
    if (semi == std::string_view::npos) {
      rcpt.emplace_back(to);
      return rcpt;
    }
    rcpt.emplace_back(to.substr(semi + 1));
    to = to.substr(0, semi);
  }
}

// rcpt_ is computed from env_ and returnFile_ from rcpt_, which works because the class declares
// the members in that order; keep it when moving fields. returnFile_ runs parallel to rcpt_, one
// entry per recipient.
TSmtpDialogue::TSmtpDialogue(TSmtpLink& link, std::string serverName, std::string serverAddr,
                             std::string remoteName, TSmtpEnvelope envelope,
                             std::unique_ptr<TSmtpAuthClient> auth)
    : link_(link),
      serverName_(std::move(serverName)),
      serverAddr_(std::move(serverAddr)),
      remoteName_(std::move(remoteName)),
      env_(std::move(envelope)),
      auth_(std::move(auth)),
      rcpt_(RcptOrder(env_.To)),
      returnFile_(rcpt_.size()) {}

// Resets what belongs to one message and keeps what belongs to the connection: tls_, pipelining_
// and auth_ stay as negotiated. result_ must go back to 0, or a failure of this message would
// report the success of the one before.
void TSmtpDialogue::StartMessage(TSmtpEnvelope envelope) {
  env_ = std::move(envelope);
  rcpt_ = RcptOrder(env_.To);
  returnFile_.assign(rcpt_.size(), std::string());
  awaiting_.clear();
  result_ = 0;
  failure_.clear();
  transcript_.clear();
}

bool TSmtpDialogue::Send(const std::string& line, const std::string& shown) {
  // Keeps the form meant for the log, as PermanentFailure copies lastSent_ into the transcript
  // mailed to the sender; an AUTH line must not get there in full.
  lastSent_ = shown;
  return link_.SendLine(line, shown);
}

const std::string& TSmtpDialogue::Awaited() const {
  return awaiting_.empty() ? lastSent_ : awaiting_.front().Line;
}

// The command is queued before it is sent, so that OnReply can match the reply to it.
bool TSmtpDialogue::Issue(TCommand command) {
  awaiting_.push_back(command);
  return Send(command.Line);
}

bool TSmtpDialogue::SendEnvelope(bool reset) {
  using TKind = TCommand::TKind;
  phase_ = TPhase::kEnvelope;
  awaiting_.clear();
  TCommand mail{TKind::kMail, 0, Format("MAIL From: <%s>", env_.From.c_str())};
  // Without pipelining only the first command goes out. After a reset that is RSET, and its 250
  // calls this method again with `reset` false to send MAIL.
  if (!pipelining_) return reset ? Issue({TKind::kReset, 0, "RSET"}) : Issue(std::move(mail));
  // The queue has to mirror the group exactly, as replies are matched by position alone: with a
  // reset and two recipients it holds RSET, MAIL, RCPT, RCPT, DATA, and five replies are due.
  if (reset) awaiting_.push_back({TKind::kReset, 0, "RSET"});
  awaiting_.push_back(std::move(mail));
  for (size_t i = 0; i < rcpt_.size(); ++i)
    awaiting_.push_back({TKind::kRcpt, i, Format("RCPT To: <%s>", rcpt_[i].c_str())});
  awaiting_.push_back({TKind::kData, 0, "DATA"});
  std::vector<TSmtpLine> group;
  for (const TCommand& command : awaiting_) group.push_back({command.Line, command.Line});
  lastSent_ = group.back().Line;
  return link_.SendGroup(group);
}

// An empty entry in returnFile_ means "not refused", so this answer is final only once each RCPT
// has been answered.
bool TSmtpDialogue::Accepted() const {
  for (const std::string& file : returnFile_)
    if (file.empty()) return true;
  return false;
}

void TSmtpDialogue::Returned() {
  result_ = 1;
  link_.Settled();
}

// If a return can't be handed over, result_ stays 0 and the message is tried again later.
bool TSmtpDialogue::NoneAccepted() {
  if (QueueReturnMails()) Returned();
  failure_ = lastReply_;
  return false;
}

// Replies come in the order of the commands; without pipelining each one
// sends the next command.
bool TSmtpDialogue::OnEnvelopeReply(int code, const TCommand& command) {
  using TKind = TCommand::TKind;
  const bool permanent = code >= 500 && code <= 599;
  switch (command.Kind) {
    case TKind::kReset:
      // Whatever refuses the RSET refuses no message: the next one is tried
      // again on a connection of its own.
      if (code != 250) return Unexpected();
      // With pipelining MAIL and the rest are already on their way, and sending the envelope here
      // would double it.
      return pipelining_ || SendEnvelope(false);
    case TKind::kMail:
      if (permanent) return PermanentFailure();
      if (code != 250) return Unexpected();
      break;
    case TKind::kRcpt:
      // Only 550 is held against the single recipient. Another 5xx, such as 552, ends the attempt
      // for all recipients not refused before.
      if (code == 550) {
        if (!RecipientRefused(command.Rcpt, command.Line)) return false;
      } else if (permanent) {
        return PermanentFailure();
      } else if (code != 250) {
        return Unexpected();
      }
      break;
    case TKind::kData:
      // Checked before the code: a pipelined DATA goes out before the RCPT replies are known, and
      // the server may well answer it with a 5xx when it refused them all. Those recipients
      // already have their returns and must not get a second one.
      if (!Accepted()) {
        // A server that takes DATA without a recipient gets an empty text.
        if (code == 354) Send(".");
        return NoneAccepted();
      }
      if (permanent) return PermanentFailure();
      if (code != 354) return Unexpected();
      phase_ = TPhase::kDot;
      // The text does not pass through Send, so the command that the next reply answers is noted
      // by hand.
      lastSent_ = ".";
      return link_.SendMessage();
  }
  if (pipelining_) return true;
  // Only MAIL and RCPT get this far. The reply to MAIL leads to recipient 0, the reply to
  // recipient 0 leads to 1, and past the last one comes DATA.
  const size_t next = command.Kind == TKind::kMail ? 0 : command.Rcpt + 1;
  if (next < rcpt_.size())
    return Issue({TKind::kRcpt, next, Format("RCPT To: <%s>", rcpt_[next].c_str())});
  if (!Accepted()) return NoneAccepted();
  return Issue({TKind::kData, 0, "DATA"});
}

void TSmtpDialogue::NoteExtension(std::string_view line) {
  // Skips the code and its separator: "250-PIPELINING" leaves "PIPELINING".
  std::string_view keyword = line.size() > 4 ? line.substr(4) : std::string_view();
  if (HasKeyword(keyword, "STARTTLS")) starttlsOffered_ = true;
  if (HasKeyword(keyword, "PIPELINING")) pipelining_ = true;
}

bool TSmtpDialogue::AfterStartTls(int code) {
  if (code == 220) {
    if (!link_.StartTls()) return false;
    // What the server listed in clear no longer holds: both flags are cleared and set again only
    // by the EHLO reply under TLS. With tls_ set, STARTTLS is not sent a second time.
    tls_ = true;
    starttlsOffered_ = false;
    pipelining_ = false;
    // The mechanisms offered under TLS are read anew.
    if (auth_) auth_ = std::make_unique<TSmtpAuthClient>(auth_->User, auth_->Password);
    phase_ = TPhase::kHello;
    return Send(Format("EHLO %s", serverName_.c_str()));
  }
  if (tlsRequired_) return TlsMissing("STARTTLS refused (" + lastReply_ + ")");
  if (auth_) {
    link_.Log(1, Format("SMTP-CLIENT ERROR STARTTLS refused, AUTH not sent in clear (%s)",
                        lastReply_.c_str()));
    failure_ = lastReply_;
    Send("QUIT");
    return false;
  }
  return SendEnvelope(false);
}

// Leaves result_ alone: it is still 0 while the message is open, which means a later attempt, and
// a result already reached stands when only the answer to QUIT is odd.
bool TSmtpDialogue::Unexpected() {
  link_.Log(1, Format("SMTP-CLIENT ERROR Replay (%s)", lastReply_.c_str()));
  failure_ = lastReply_;
  // A temporary refusal for want of authentication says what to fix where the queue shows it.
  if (const std::string advice = Advise(); !advice.empty()) failure_ += "; " + advice;
  return false;
}

std::string TSmtpDialogue::Advise() {
  std::string advice = AuthRefusalAdvice(lastReply_);
  if (!advice.empty())
    link_.Log(1, Format("SMTP-CLIENT ERROR %s refused the mail for want of authentication: %s",
                        serverAddr_.c_str(), advice.c_str()));
  return advice;
}

// Uses lastReply_ both as the reason and as the server's line, so it has to run before another
// reply is read. The advice is inserted at index 3, right after the reason.
void TSmtpDialogue::FillTranscript(const std::string& failed, const std::string& command) {
  const std::string& peer = remoteName_.empty() ? serverAddr_ : remoteName_;
  transcript_ = {
      "    --- The following addresses had parmanent fatal errors ---",
      Format("<%s>", failed.c_str()),
      Format("(reason:: %s)", lastReply_.c_str()),
      "",
      "    --- Transcript of session follws ---",
      Format("... while talking to %s", peer.c_str()),
      Format(">>> %s", command.c_str()),
      Format("<<< %s", lastReply_.c_str()),
      "",
  };
  // Beside the reason: what the office has to publish or set up.
  if (const std::string advice = Advise(); !advice.empty())
    transcript_.insert(transcript_.begin() + 3, Format("(what to fix:: %s)", advice.c_str()));
}

bool TSmtpDialogue::QueueReturnMails() {
  bool ok = true;
  for (size_t i = 0; i < returnFile_.size(); ++i) {
    if (returnFile_[i].empty()) continue;
    // A copy, because the loop below clears the very entry it came from. With files p1, p2, p1 the
    // first pass hands over p1 and clears both its entries, and p2 follows.
    std::string path = returnFile_[i];
    // One file may stand for several recipients: it is handed over once.
    for (std::string& file : returnFile_)
      if (file == path) file.clear();
    if (!link_.SendReturnMail(path)) ok = false;
  }
  return ok;
}

// Must run before QueueReturnMails: that clears returnFile_, and refused recipients would then be
// logged as delivered.
void TSmtpDialogue::LogSuccess() {
  std::string domain = DomainOf(env_.To);
  std::string id = env_.Id.substr(0, env_.Id.find('$'));
  if (const std::string protection = link_.Protection(); !protection.empty())
    link_.Log(2, Format("QUEUE-THREAD host=%s[%s] id=%s tls=%s", domain.c_str(),
                        serverAddr_.c_str(), id.c_str(), protection.c_str()));
  for (size_t i = 0; i < rcpt_.size(); ++i) {
    if (!returnFile_[i].empty()) continue;
    link_.Log(2, Format("QUEUE-THREAD host=%s[%s] from=<%s> to=<%s> id=%s size=%d Relay Success",
                        domain.c_str(), serverAddr_.c_str(), env_.From.c_str(), rcpt_[i].c_str(),
                        id.c_str(), env_.Size));
  }
}

// The recipients a return made now stands for, in stored order: those not
// refused one by one already.
std::string TSmtpDialogue::Unreturned() const {
  std::string list;
  // Walks backwards to undo RcptOrder: with c, b, a in rcpt_ and b already refused, the list is
  // "a;c".
  for (size_t i = rcpt_.size(); i-- > 0;) {
    if (!returnFile_[i].empty()) continue;
    if (!list.empty()) list += ';';
    list += rcpt_[i];
  }
  return list;
}

// A refused AUTH is our settings' fault, not the message's: it waits in the
// queue as after a 4xx (returned only when it expires), and the refusal is
// logged as an error naming the smart host and user.
bool TSmtpDialogue::AuthRefused() {
  link_.Log(1, Format("SMTP-CLIENT ERROR AUTH refused by %s for user %s (%s): the message stays "
                      "queued; check the smart host's user and password in hosts.conf",
                      serverAddr_.c_str(), auth_->User.c_str(), lastReply_.c_str()));
  failure_ = lastReply_;
  Send("QUIT");
  return false;
}

bool TSmtpDialogue::AuthNeedsTls() {
  // An offered STARTTLS can reach this point only when the link has no TLS, as OnReply would
  // otherwise have started it.
  failure_ = starttlsOffered_
                 ? "STARTTLS offered but TLS not available here: AUTH not sent in clear"
                 : "no STARTTLS offered: AUTH not sent in clear";
  link_.Log(1, Format("SMTP-CLIENT ERROR %s for user %s: %s; the message stays queued (name the "
                      "host in PlainAuthHosts of mail.conf to allow it)",
                      serverAddr_.c_str(), auth_->User.c_str(), failure_.c_str()));
  Send("QUIT");
  return false;
}

bool TSmtpDialogue::TlsMissing(const std::string& why) {
  failure_ = "TLS required: " + why;
  link_.Log(1, Format("SMTP-CLIENT ERROR %s requires TLS: %s; the message stays queued",
                      serverAddr_.c_str(), why.c_str()));
  Send("QUIT");
  return false;
}

bool TSmtpDialogue::RecipientRefused(size_t index, const std::string& command) {
  std::string path;
  FillTranscript(rcpt_[index], command);
  if (!link_.MakeReturnMail(transcript_, path)) {
    link_.Log(1, "SMTP-CLIENT ERROR make return mail");
    failure_ = lastReply_;
    return false;
  }
  // The return is only held here. It goes out once the attempt settles, so an attempt that fails
  // for now does not tell the sender about a recipient who will be tried again.
  returnFile_[index] = path;
  return true;
}

bool TSmtpDialogue::PermanentFailure() {
  std::string path;
  link_.Log(1, Format("SMTP-CLIENT ERROR Server (%s)", lastReply_.c_str()));
  // Counts only when the return can't be made or handed over.
  failure_ = lastReply_;
  // Must come before the loop that fills returnFile_, since Unreturned picks the recipients by
  // their empty entries. If b already has p1, then a and c share the new file and two returns are
  // handed over.
  FillTranscript(Unreturned(), lastSent_);
  if (!link_.MakeReturnMail(transcript_, path)) {
    link_.Log(1, "SMTP-CLIENT ERROR make return mail");
    return false;
  }
  for (std::string& file : returnFile_)
    if (file.empty()) file = path;
  if (QueueReturnMails()) Returned();
  Send("QUIT");
  return false;
}

bool TSmtpDialogue::OnReply(std::string_view line) {
  lastReply_.assign(line);
  while (!lastReply_.empty() && (lastReply_.back() == '\n' || lastReply_.back() == '\r'))
    lastReply_.pop_back();
  TReplyCode reply = ReplyCode(lastReply_);
  // A reply is acted on at its last line; earlier lines matter only for the extensions and
  // mechanisms listed after EHLO.
  if (reply.More) {
    if (phase_ == TPhase::kHello) NoteExtension(lastReply_);
    if (phase_ == TPhase::kHello && auth_) auth_->CheckEhloLine(lastReply_);
    return true;
  }
  int code = reply.Code;
  // The message was taken with the answer to its end of data: the answer to
  // QUIT (or none, when the server goes first) changes nothing.
  if (phase_ == TPhase::kQuit) {
    if (code != 221) Unexpected();
    return false;
  }
  if (code == 0) return Unexpected();
  if (phase_ == TPhase::kEnvelope && !awaiting_.empty()) {
    // Taken out of the queue before it is handled, because the handler may add to awaiting_ or
    // clear it.
    const TCommand command = std::move(awaiting_.front());
    awaiting_.pop_front();
    // After a pipelined group lastSent_ is "DATA"; this makes a transcript quote the command that
    // was really refused.
    lastSent_ = command.Line;
    return OnEnvelopeReply(code, command);
  }
  // A refused STARTTLS refuses no mail.
  if (phase_ == TPhase::kStartTls) return AfterStartTls(code);
  if (code >= 500 && code <= 599) {
    // HELO is tried once, and not when AUTH is wanted, since the mechanisms come from the EHLO
    // reply.
    if (phase_ == TPhase::kHello && heloFallback_ && !auth_) {
      heloFallback_ = false;
      return Send(Format("HELO %s", serverName_.c_str()));
    }
    if (phase_ == TPhase::kHello && auth_ && auth_->Step > 0) return AuthRefused();
    return PermanentFailure();
  }

  switch (phase_) {
    case TPhase::kGreeting:
      if (code != 220) break;
      phase_ = TPhase::kHello;
      return Send(Format("EHLO %s", serverName_.c_str()));
    case TPhase::kHello:
      // The last line can name an extension too, as in "250 STARTTLS".
      NoteExtension(lastReply_);
      if (code == 250 && starttlsOffered_ && !tls_ && link_.TlsAvailable()) {
        phase_ = TPhase::kStartTls;
        return Send("STARTTLS");
      }
      if (code == 250 && !tls_ && tlsRequired_)
        return TlsMissing(link_.TlsAvailable() ? "no STARTTLS offered" : "TLS not available here");
      if (auth_) {
        if (code == 250 && auth_->Step == 0 && !tls_ && !plainAuth_) return AuthNeedsTls();
        // Replies to AUTH commands also arrive in this phase, so Next judges the code before the
        // plain test for 250 below.
        auth_->CheckEhloLine(lastReply_);
        TSmtpAuthClient::TNext next = auth_->Next(code, lastReply_);
        if (next.Success) return SendEnvelope(false);
        return Send(next.Line, next.Shown);
      }
      if (code != 250) break;
      return SendEnvelope(false);
    case TPhase::kDot:
      if (code != 250) break;
      // Comes first, so the message is recorded as taken before returns, the next envelope or QUIT
      // can fail.
      link_.Settled();
      LogSuccess();
      if (QueueReturnMails()) result_ = 1;
      // Another message is taken on only when this one is completely done, returns included,
      // because StartMessage wipes its state.
      if (result_ == 1) {
        TSmtpEnvelope next;
        if (link_.NextMessage(next)) {
          StartMessage(std::move(next));
          return SendEnvelope(true);
        }
      }
      phase_ = TPhase::kQuit;
      return Send("QUIT");
    case TPhase::kStartTls:
    case TPhase::kEnvelope:
    case TPhase::kQuit:
      break;  // answered above
  }
  // Reached by a code that fits no step, such as a 4xx to the greeting or to the end of the text.
  return Unexpected();
}

}  // namespace pelmar
