// A mail filter as a check of an SMTP session.
#include "smtpd/milterchecks.h"

#include <chrono>

#include "foundation/asciicase.h"
#include "foundation/log.h"
#include "mail/mail.h"
#include "mailauth/headerfields.h"
#include "milter/milterlink.h"
#include "store/tmp.h"

namespace pelmar {
namespace {

// Passes an SMTP session on to a mail filter and turns its answers into verdicts. AddMilterChecks
// puts the same object in the session list and the data list, so the message goes over the
// connection that Connect opened. Each stage sends its macros and hands the result to Take, which
// records an accept or discard; later stages then skip the filter. When the data is complete,
// Check runs Message, which sends the message, judges the final answer and only then lets Apply
// change anything. Failed drops the connection for good, and Reset ends the open message.
const char* kPrefix = "SMTP-SERVER";

// Only a full pair of brackets is removed: "<a@b>" gives "a@b", while "<a@b" stays as it is.
std::string Unbracketed(std::string text) {
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>')
    return text.substr(1, text.size() - 2);
  return text;
}

// The last "@" counts, and an address without one, such as the empty sender, gives an empty
// domain.
std::string DomainOf(const std::string& address) {
  size_t at = address.rfind('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

// The TLS macros from the description "protocol cipher".
void AddTls(TMacros& macros, const std::string& tls) {
  if (tls.empty()) return;
  size_t blank = tls.find(' ');
  // Without a blank, `blank` is npos and substr takes the whole text as the version; no cipher
  // macro is added then.
  macros.push_back({"{tls_version}", tls.substr(0, blank)});
  if (blank != std::string::npos) macros.push_back({"{cipher}", tls.substr(blank + 1)});
}

// CR LF for every line end of a filter's text (a bare LF, or a CR LF already).
std::string WithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    // Only an LF without a CR before it gets one, so "a\nb\r\n" becomes "a\r\nb\r\n" and existing
    // line ends are not doubled.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

// The name of a raw header field: the text before its colon.
std::string_view FieldNameOf(std::string_view raw) {
  size_t colon = raw.find(':');
  return colon == std::string_view::npos ? std::string_view() : raw.substr(0, colon);
}

// A raw field as a filter gets it: its value after the colon, without the
// line end, folded lines joined by a bare LF.
std::string FilterValue(std::string_view raw) {
  // The raw text must have a colon, which SendMessage makes sure of by skipping nameless lines.
  // "Subject: a\r\n b\r\n" gives " a\n b": the blank after the colon stays, the last line end goes
  // and the fold keeps its LF.
  std::string value(raw.substr(FieldNameOf(raw).size() + 1));
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  // Erasing one character takes the CR and leaves the LF at `at`, so the next search goes on from
  // there.
  for (size_t at = value.find("\r\n"); at != std::string::npos; at = value.find("\r\n", at))
    value.erase(at, 1);
  return value;
}

// A field a filter gives: name, colon, value (its LF breaks made CR LF).
std::string RawField(const std::string& name, const std::string& value, bool leadingSpace) {
  // With `leadingSpace` the filter supplies the blank after the colon itself, so adding one would
  // double it. Otherwise the value "1" for "X-A" gives "X-A: 1", and an empty value gets no blank.
  std::string text = name + ":" + (leadingSpace || value.empty() ? "" : " ") + value;
  return WithCrLf(text) + "\r\n";
}

// The position in `fields` of occurrence `n` (from 1) of `name`, if any.
std::optional<size_t> Occurrence(const std::vector<std::string>& fields, const std::string& name,
                                 uint32_t n) {
  uint32_t seen = 0;
  // `seen` rises only on a field whose name matches, without regard to ASCII case. An `n` of 0
  // never matches, as the count is compared after it has been raised.
  for (size_t i = 0; i < fields.size(); ++i)
    if (SameAscii(FieldNameOf(fields[i]), name) && ++seen == n) return i;
  return std::nullopt;
}

// The recipients one by one (a delivery group holds several, joined by ';').
std::vector<std::string> EachRecipient(const std::vector<std::string>& groups) {
  std::vector<std::string> each;
  for (const std::string& group : groups) {
    for (size_t start = 0; start <= group.size();) {
      // min turns npos into the group's size, so the last part ends there. "a;b" gives "a" from 0
      // to 1 and "b" from 2 to 3, then start is 4 and the loop ends; empty parts are left out.
      size_t end = std::min(group.find(';', start), group.size());
      if (end > start) each.push_back(group.substr(start, end - start));
      start = end + 1;
    }
  }
  return each;
}

void AddAuth(TMacros& macros, const TSessionFacts& facts) {
  if (facts.AuthUser.empty()) return;
  macros.push_back({"{auth_type}", facts.AuthMechanism});
  macros.push_back({"{auth_authen}", facts.AuthUser});
}

// These words begin the check's summary, to which Apply adds the changes made.
const char* ActionWord(TMilterAction action) {
  switch (action) {
    case TMilterAction::kContinue:
    case TMilterAction::kSkip:
      return "continue";
    case TMilterAction::kAccept:
      return "accept";
    case TMilterAction::kReject:
      return "reject";
    case TMilterAction::kTempfail:
      return "tempfail";
    case TMilterAction::kDiscard:
      return "discard";
    case TMilterAction::kFailed:
      return "failed";
  }
  return "?";
}

}  // namespace

// `timeout_` is computed from `endpoint_`, since the parameter has been moved from by then;
// `endpoint_` must therefore stay declared before `timeout_`. A filter's own time-out wins over
// the general one when it is above 0.
TMilterCheck::TMilterCheck(TMail& mail, TMilterAddress endpoint)
    : mail_(mail),
      endpoint_(std::move(endpoint)),
      timeout_(endpoint_.Timeout > 0 ? endpoint_.Timeout : mail.Option().MilterTimeOut),
      alive_(mail.Life()),
      log_(&mail.Log()),
      version_(mail.ProductName() + " " + mail.Version()) {}

TMilterCheck::~TMilterCheck() {
  // After a failure `milter_` is null, so a failed filter gets no farewell.
  if (milter_) milter_->Quit();
}

// Called for the first failure and again at each later stage, where it only repeats the verdict.
// `failed_` keeps the log to one line, which is why later callers can pass an empty reason.
TSessionVerdict TMilterCheck::Failed(const std::string& why) {
  if (!failed_) {
    failed_ = true;
    log_->Writef(
        TOneLog::kError, "%s ERROR Milter %s failed: %s; %s", kPrefix, endpoint_.Name.c_str(),
        why.c_str(),
        endpoint_.Failure == TMilterFailure::kAccept ? "going on without it" : "mail is deferred");
  }
  // Dropping the link here means that callers must test `failed_` or Skipped() before they use
  // `milter_`.
  milter_.reset();
  summary_ = endpoint_.Failure == TMilterFailure::kAccept ? "failed->accept" : "failed->tempfail";
  if (endpoint_.Failure == TMilterFailure::kAccept) return {};
  return TSessionVerdict::Refusal(DefaultReply(true));
}

// Continue, skip and accept all let the command pass; accept also sets the flag that `message`
// selects, so that Skipped() keeps the later stages from the filter. Reject and tempfail use the
// filter's own reply when it is not empty.
TSessionVerdict TMilterCheck::Take(const TMilterResult& result, bool message) {
  switch (result.Action) {
    case TMilterAction::kContinue:
    case TMilterAction::kSkip:
      return {};
    case TMilterAction::kAccept:
      (message ? messageDone_ : sessionDone_) = true;
      return {};
    case TMilterAction::kReject:
      return TSessionVerdict::Refusal(result.Reply.empty() ? DefaultReply(false) : result.Reply);
    case TMilterAction::kTempfail:
      return TSessionVerdict::Refusal(result.Reply.empty() ? DefaultReply(true) : result.Reply);
    case TMilterAction::kDiscard: {
      // The filter has decided on this message, so it is not asked about the rest; Reset clears
      // the flag for the next one.
      messageDone_ = true;
      TSessionVerdict discard;
      discard.Discard = true;
      return discard;
    }
    case TMilterAction::kFailed:
      return Failed(result.Error);
  }
  return {};
}

TMacros TMilterCheck::ConnectMacros(const TSessionFacts& facts) const {
  return {{"j", facts.ServerName},
          {"{daemon_name}", facts.DaemonName},
          {"v", version_},
          {"_", facts.PeerHost + " [" + facts.PeerAddress + "]"},
          {"{client_addr}", facts.PeerAddress},
          {"{client_name}", facts.PeerHost}};
}

TSessionVerdict TMilterCheck::Connect(const TSessionFacts& facts) {
  if (failed_) return Failed("");
  std::string error;
  // One deadline covers the whole opening of the connection, counted on the steady clock so that a
  // change of the system time can't move it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
  std::unique_ptr<TMilterLink> link = OpenMilterSocket(endpoint_, deadline, alive_, error);
  if (!link) return Failed("can't connect: " + error);
  milter_ = std::make_unique<TMilter>(std::move(link), timeout_);
  // Negotiation has to come before the first stage. A failure at either step goes through Failed
  // and so follows the filter's failure mode.
  if (!milter_->Negotiate(error)) return Failed("negotiation: " + error);
  const char family = facts.PeerIp.IsV6() ? '6' : '4';
  // With `message` false an accept ends the filter's part in the whole session, not just in one
  // message.
  return Take(milter_->Connect(ConnectMacros(facts), facts.PeerHost, family, 0, facts.PeerAddress),
              false);
}

TSessionVerdict TMilterCheck::Helo(const TSessionFacts& facts) {
  if (failed_) return Failed("");
  if (Skipped()) return {};
  TMacros macros;
  AddTls(macros, facts.TlsText);
  return Take(milter_->Helo(macros, facts.Helo), false);
}

TSessionVerdict TMilterCheck::Mail(const TSessionFacts& facts, const std::string& sender) {
  if (failed_) return Failed("");
  if (Skipped()) return {};
  TMacros macros{{"i", facts.QueueId},
                 {"{mail_addr}", sender},
                 {"{mail_host}", DomainOf(sender)},
                 {"{mail_mailer}", "smtp"}};
  AddAuth(macros, facts);
  // Set before the filter answers, so that Reset sends an abort even when this MAIL is refused.
  inMessage_ = true;
  return Take(milter_->Mail(macros, {"<" + sender + ">"}), true);
}

TSessionVerdict TMilterCheck::Rcpt(const TSessionFacts& facts, const std::string& rcpt) {
  if (failed_) return Failed("");
  if (Skipped()) return {};
  TMacros macros{{"i", facts.QueueId},
                 {"{rcpt_addr}", rcpt},
                 {"{rcpt_host}", DomainOf(rcpt)},
                 {"{rcpt_mailer}", "smtp"}};
  // A refusal here sets no flag, so the filter still hears the recipients that follow.
  return Take(milter_->Rcpt(macros, {"<" + rcpt + ">"}), true);
}

void TMilterCheck::Reset() {
  // An abort is sent only for a message the filter heard begin and not end. Check clears
  // `inMessage_` after sending a message, so the Reset that follows only clears flags.
  if (inMessage_ && milter_ && !milter_->Failed()) milter_->Abort();
  inMessage_ = false;
  messageDone_ = false;
}

TDataOutcome TMilterCheck::Check(const TSessionFacts& facts, const std::string&,
                                 const std::vector<std::string>& recipients,
                                 TReceivedMessage& message) {
  // The summary belongs to one message, so it starts afresh here before Failed, Message or Apply
  // change it.
  summary_ = "continue";
  TDataOutcome outcome;
  if (failed_) {
    // With the failure mode accept the verdict is no refusal, and the outcome stays as
    // constructed.
    if (TSessionVerdict verdict = Failed(""); verdict.Refused) {
      outcome.Verdict = TDataVerdict::kTempFail;
      outcome.Reply = verdict.Reply;
    }
    return outcome;
  }
  if (sessionDone_ || messageDone_ || !milter_) {
    summary_ = "accept";
    return outcome;
  }
  outcome = Message(facts, recipients, message);
  inMessage_ = false;  // the end of the message ends it for the filter too
  return outcome;
}

// Returns the first answer that settles the message early, or else the answer to its end. The end
// must be reached for the filter to ask for changes.
TMilterResult TMilterCheck::SendMessage(const TSessionFacts& facts, TReceivedMessage& message) {
  const TMacros id{{"i", facts.QueueId}};
  TMilterResult result = milter_->Data(id);
  if (result.Action != TMilterAction::kContinue) return result;
  if (milter_->WantsHeaders()) {
    for (const std::string& raw : message.Current()) {
      std::string_view name = FieldNameOf(raw);
      if (name.empty()) continue;  // a line that is no field
      result = milter_->Header(name, FilterValue(raw));
      if (result.Action != TMilterAction::kContinue) return result;
    }
  }
  result = milter_->EndOfHeader(id);
  if (result.Action != TMilterAction::kContinue) return result;
  if (milter_->WantsBody()) {
    bool more = true, skip = false;
    message.Body([&](std::string_view piece) {
      // `more` is tested in the loop and outlives the call, so once the filter has answered
      // anything but continue, the pieces still to come are passed over without being sent. A
      // piece longer than kChunk is cut up, the last part being the shorter one.
      for (size_t at = 0; more && at < piece.size(); at += milter::kChunk) {
        result = milter_->Body(piece.substr(at, milter::kChunk));
        skip = result.Action == TMilterAction::kSkip;
        more = result.Action == TMilterAction::kContinue;
      }
    });
    // A skip only means that no more body is wanted, so the end of the message is still sent. Any
    // other answer that stopped the body is final.
    if (!more && !skip) return result;
  }
  TMacros end = id;
  AddAuth(end, facts);
  return milter_->EndOfMessage(end);
}

TDataOutcome TMilterCheck::Message(const TSessionFacts& facts,
                                   const std::vector<std::string>& recipients,
                                   TReceivedMessage& message) {
  TDataOutcome outcome;
  // The message as the checks before left it (each commits its changes).
  TMilterResult result;
  // Load has to succeed before the header fields are read. If it does not, the filter counts as
  // failed for the session, as if the connection had broken.
  if (message.Load()) {
    result = SendMessage(facts, message);
  } else {
    result.Action = TMilterAction::kFailed;
    result.Error = "the message's header can't be read (over 1 MiB)";
  }
  // Handled before ActionWord, so that the summary written by Failed is kept.
  if (result.Action == TMilterAction::kFailed) {
    if (TSessionVerdict verdict = Failed(result.Error); verdict.Refused) {
      outcome.Verdict = TDataVerdict::kTempFail;
      outcome.Reply = verdict.Reply;
    }
    return outcome;
  }
  summary_ = ActionWord(result.Action);
  // An accept passes Take without a refusal, so changes that came with it are still applied below.
  TSessionVerdict verdict = Take(result, true);
  if (verdict.Refused) {
    outcome.Verdict = verdict.Temporary() ? TDataVerdict::kTempFail : TDataVerdict::kReject;
    outcome.Reply = verdict.Reply;
    return outcome;
  }
  if (verdict.Discard) {
    outcome.Verdict = TDataVerdict::kDiscard;
    return outcome;
  }
  // A failed commit overrides whatever verdict Apply set, a quarantine included.
  if (!Apply(result.Changes, recipients, message, outcome)) {
    outcome.Verdict = TDataVerdict::kTempFail;
    outcome.Reply = "451 Local Error";
  }
  return outcome;
}

// The changes in the order given, then the changed message committed as a
// whole; false when it could not be written (nothing of it then counts).
bool TMilterCheck::Apply(const std::vector<TMilterChange>& changes,
                         const std::vector<std::string>& recipients, TReceivedMessage& message,
                         TDataOutcome& outcome) {
  // Needs `milter_`, which is still there because Message returns early when the filter failed.
  const bool leadingSpace = milter_->LeadingSpace();
  // Recipients already changed by an earlier check come first, so that one filter builds on
  // another; only without them is the session's list split up.
  std::vector<std::string> rcpts = message.ChangedRecipients().value_or(EachRecipient(recipients));
  bool envelope = false;
  int headers = 0, rcptChanges = 0;
  for (const TMilterChange& change : changes) {
    switch (change.Kind) {
      case TMilterReply::kAddHeader:
        message.AppendField(RawField(change.Name, change.Value, leadingSpace));
        ++headers;
        break;
      case TMilterReply::kInsertHeader:
        message.InsertField(change.Index, RawField(change.Name, change.Value, leadingSpace));
        ++headers;
        break;
      case TMilterReply::kChangeHeader: {
        ++headers;
        std::optional<size_t> at = Occurrence(message.Current(), change.Name, change.Index);
        // The position is looked up anew for each change, in the fields as they are at that
        // moment. With no such field, an empty value, which asks for a removal, leaves nothing to
        // do.
        if (!at) {
          // A change of a field that is not there adds it.
          if (!change.Value.empty())
            message.AppendField(RawField(change.Name, change.Value, leadingSpace));
          break;
        }
        // An empty value hands over an empty text rather than a field with a bare name and colon.
        message.ReplaceField(*at, change.Value.empty()
                                      ? std::string()
                                      : RawField(change.Name, change.Value, leadingSpace));
        break;
      }
      case TMilterReply::kAddRcpt:
      case TMilterReply::kAddRcptWithArgs:
        rcpts.push_back(Unbracketed(change.Name));
        envelope = true;
        ++rcptChanges;
        break;
      case TMilterReply::kDeleteRcpt: {
        const std::string gone = Unbracketed(change.Name);
        // Every entry equal to the address goes, duplicates included, compared without regard to
        // ASCII case.
        std::erase_if(rcpts, [&](const std::string& r) { return SameAscii(r, gone); });
        envelope = true;
        ++rcptChanges;
        break;
      }
      case TMilterReply::kChangeFrom:
        message.ChangeSender(Unbracketed(change.Name));
        summary_ += "+from";
        break;
      case TMilterReply::kReplaceBody:
        message.ReplaceBody(WithCrLf(change.Value));
        summary_ += "+body";
        break;
      case TMilterReply::kQuarantine:
        // The loop goes on after this, so the other changes are made to the held message as well.
        outcome.Verdict = TDataVerdict::kQuarantine;
        outcome.Reason = change.Name;
        summary_ = "quarantine";
        break;
      default:
        break;
    }
  }
  // The list is handed over once, after all additions and removals, and only if there were any;
  // otherwise the envelope is left untouched.
  if (envelope) message.ChangeRecipients(std::move(rcpts));
  // Two header changes and one recipient change after a continue read
  // "continue+headers:2+rcpts:1".
  if (headers > 0) summary_ += "+headers:" + std::to_string(headers);
  if (rcptChanges > 0) summary_ += "+rcpts:" + std::to_string(rcptChanges);
  return message.Commit(mail_.Tmp());
}

std::vector<TMilterAddress> MilterAddresses(const TMailOption& option) {
  std::vector<TMilterAddress> endpoints;
  for (const std::string& value : option.Milters) {
    std::string error;
    // An entry that does not parse is left out, and its error text is dropped here.
    if (auto endpoint = ParseMilterAddress(value, error)) endpoints.push_back(std::move(*endpoint));
  }
  return endpoints;
}

void AddMilterChecks(TMail& mail, TSessionChecks& session, TDataChecks& data) {
  for (TMilterAddress& endpoint : MilterAddresses(mail.Option())) {
    // Both lists share ownership of this one object, so the flags set during the session hold when
    // the data is checked. Filters are added in the order of the settings.
    auto check = std::make_shared<TMilterCheck>(mail, std::move(endpoint));
    session.Add(check);
    data.Add(check);
  }
}

}  // namespace pelmar
