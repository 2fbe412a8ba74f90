// The conversation with one mail filter.
#include "milter/milter.h"

namespace pelmar {
namespace {

using milter::TStage;

// A body replaced by a filter may grow to this size, and no more.
constexpr size_t kMaxReplacedBody = 256u << 20;

// Macro names as the symbol lists may write them ("j", "{daemon_name}",
// "daemon_name") in the one form the macros are handed over in.
std::string MacroName(std::string_view name) {
  // One-letter names stay bare and longer ones get braces, so "daemon_name" and "{daemon_name}"
  // compare equal in SendMacros.
  if (name.size() > 1 && name.front() != '{') return "{" + std::string(name) + "}";
  return std::string(name);
}

// Blanks, TABs and commas all separate, and runs of them give no empty names: "j, {daemon_name}"
// yields two.
std::vector<std::string> MacroList(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(" \t,", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) names.push_back(MacroName(text.substr(start, end - start)));
    start = end + 1;
  }
  return names;
}

// The action bit a change needs; 0 for a code that is no change.
uint32_t ActionOf(TMilterReply kind) {
  // Answer relies on the 0: a code that is neither a verdict nor listed here ends the conversation
  // as out of place.
  switch (kind) {
    case TMilterReply::kAddHeader:
    case TMilterReply::kInsertHeader:
      return milter::kAddHeaders;
    case TMilterReply::kChangeHeader:
      return milter::kChangeHeaders;
    case TMilterReply::kAddRcpt:
      return milter::kAddRcpts;
    case TMilterReply::kAddRcptWithArgs:
      return milter::kAddRcptsWithArgs;
    case TMilterReply::kDeleteRcpt:
      return milter::kDeleteRcpts;
    case TMilterReply::kChangeFrom:
      return milter::kChangeFrom;
    case TMilterReply::kReplaceBody:
      return milter::kChangeBody;
    case TMilterReply::kQuarantine:
      return milter::kQuarantine;
    default:
      return 0;
  }
}

// A reply a filter gives for the server to send: one or more lines of a
// 4xx or 5xx code, each "NNN text" or "NNN-text".
bool ValidReply(std::string_view text) {
  // CR, LF and TAB are let through because a reply may have several lines; other control
  // characters are refused. The length test comes first, as the digits are read by index.
  if (text.size() < 3 || text.size() > TMilter::kMaxReply || (text[0] != '4' && text[0] != '5'))
    return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n' && c != '\t') return false;
  }
  return text[1] >= '0' && text[1] <= '9' && text[2] >= '0' && text[2] <= '9';
}

}  // namespace

TMilter::TMilter(std::unique_ptr<TMilterLink> link, int timeout)
    : link_(std::move(link)), timeout_(timeout) {}

// Must succeed before the first stage: it sets the actions, steps and macro lists that Stage,
// SendMacros and Answer go by. On failure the filter is marked failed and later stages return at
// once.
bool TMilter::Negotiate(std::string& error) {
  std::string data;
  milter::PutNumber(data, milter::kVersion);
  milter::PutNumber(data, milter::kAllActions);
  milter::PutNumber(data, milter::kOfferedSteps);
  milter::TPacket packet;
  if (!Send(TMilterCommand::kOptions, data) || !link_->Receive(packet, Deadline())) {
    failed_ = true;
    error = link_->Error();
    return false;
  }
  const uint32_t version = milter::GetNumber(packet.Data, 0);
  // Version, actions and steps take four bytes each, so a shorter answer can't hold them.
  if (packet.Code != static_cast<char>(TMilterReply::kOptions) || packet.Data.size() < 12 ||
      version < 2) {
    failed_ = true;
    error = "no option negotiation in answer";
    return false;
  }
  // Masking with what was offered drops bits the filter set on its own, so Stage and Answer never
  // act on something this side did not offer.
  actions_ = milter::GetNumber(packet.Data, 4) & milter::kAllActions;
  steps_ = milter::GetNumber(packet.Data, 8) & milter::kOfferedSteps;
  // The macros wanted at each stage follow: a stage number and a list.
  size_t at = 12;
  // Each entry is a four-byte stage and a list ended by NUL. With "j" as the first list, the text
  // is at 16 and its NUL at 17, so the next entry starts at 18.
  while (at + 4 < packet.Data.size()) {
    const uint32_t stage = milter::GetNumber(packet.Data, at);
    size_t end = packet.Data.find('\0', at + 4);
    if (end == std::string::npos) end = packet.Data.size();
    // The bound on `stage` protects the arrays, as the number comes from the filter. An empty list
    // is still marked as listed, and then no macros at all are sent for that stage.
    if (stage < milter::kStages && (actions_ & milter::kSetSymbolList) != 0) {
      listed_[stage] = true;
      wanted_[stage] = MacroList(std::string_view(packet.Data).substr(at + 4, end - at - 4));
    }
    at = end + 1;
  }
  return true;
}

bool TMilter::Send(TMilterCommand command, std::string_view data) {
  return link_->Send(milter::Packet(static_cast<char>(command), data), Deadline());
}

// Builds the command byte the macros belong to, then name and value, each ended by NUL. Without a
// list from the filter for this stage, all macros given are sent.
bool TMilter::SendMacros(TStage stage, TMilterCommand command, const TMacros& macros) {
  std::string data(1, static_cast<char>(command));
  const int index = static_cast<int>(stage);
  for (const auto& [name, value] : macros) {
    if (listed_[index]) {
      bool wanted = false;
      // The comparison is exact, so callers must name macros in the form MacroName makes: "j", but
      // "{daemon_name}".
      for (const std::string& w : wanted_[index]) wanted = wanted || w == name;
      if (!wanted) continue;
    }
    data.append(name);
    data.push_back('\0');
    data.append(value);
    data.push_back('\0');
  }
  // Only the command byte is there, so no macro was left to send; that is a success without a
  // packet.
  if (data.size() == 1) return true;
  return Send(TMilterCommand::kMacro, data);
}

// The mark is lasting: after one failure the position in the packet stream is unknown, so Stage
// sends nothing more. The result is a new one, so changes gathered before the failure are dropped.
TMilterResult TMilter::Fail(std::string error) {
  failed_ = true;
  TMilterResult result;
  result.Action = TMilterAction::kFailed;
  result.Error = std::move(error);
  return result;
}

// The common path of all stages: `leftOut` is the step bit by which the filter declines the
// command, `noReply` the one by which it promises not to answer it. Macros go out before their
// command, since the filter needs them while it handles it.
TMilterResult TMilter::Stage(TStage stage, TMilterCommand command, const TMacros& macros,
                             std::string_view data, uint32_t leftOut, uint32_t noReply) {
  if (failed_) return Fail("failed before");
  if ((steps_ & leftOut) != 0) return {};
  if (!SendMacros(stage, command, macros) || !Send(command, data)) return Fail(link_->Error());
  // Reading here would wait for an answer that is not coming, until the deadline turned it into a
  // failure.
  if ((steps_ & noReply) != 0) return {};
  return Answer(stage == TStage::kEndOfMessage);
}

// Reads packets until a verdict ends the loop. Changes are gathered in `result` on the way and
// handed over together with that verdict, so the caller gets them only once the filter has
// finished.
TMilterResult TMilter::Answer(bool endOfMessage) {
  TMilterResult result;
  size_t bodySize = 0;
  for (;;) {
    milter::TPacket packet;
    if (!link_->Receive(packet, Deadline())) return Fail(link_->Error());
    const auto code = static_cast<TMilterReply>(packet.Code);
    switch (code) {
      case TMilterReply::kProgress:
        continue;  // the filter works on: a new time-out begins
      case TMilterReply::kContinue:
        result.Action = TMilterAction::kContinue;
        return result;
      case TMilterReply::kAccept:
        result.Action = TMilterAction::kAccept;
        return result;
      case TMilterReply::kDiscard:
        result.Action = TMilterAction::kDiscard;
        return result;
      case TMilterReply::kReject:
        result.Action = TMilterAction::kReject;
        return result;
      case TMilterReply::kTempfail:
        result.Action = TMilterAction::kTempfail;
        return result;
      case TMilterReply::kSkip:
        result.Action = TMilterAction::kSkip;
        return result;
      case TMilterReply::kReplyCode: {
        // The text ends at the first NUL; without one the whole packet is taken.
        std::string text = packet.Data.substr(0, packet.Data.find('\0'));
        if (!ValidReply(text)) return Fail("a reply code that is no 4xx or 5xx reply");
        // The first digit decides the action, so "451 try later" is a temporary failure and "550
        // no" a rejection, each with the filter's own text.
        result.Action = text[0] == '4' ? TMilterAction::kTempfail : TMilterAction::kReject;
        result.Reply = std::move(text);
        return result;
      }
      default:
        break;
    }
    const uint32_t action = ActionOf(code);
    if (action == 0) return Fail(std::string("an answer '") + packet.Code + "' out of place");
    if (!endOfMessage) return Fail("a change asked before the end of the message");
    if ((actions_ & action) == 0) return Fail("a change it did not negotiate");
    if (code == TMilterReply::kReplaceBody) {
      // Summed over all pieces and tested before TakeChange appends, so many small packets can't
      // pass the limit of 256 MiB either.
      bodySize += packet.Data.size();
      if (bodySize > kMaxReplacedBody) return Fail("a replaced body too large");
    }
    if (!TakeChange(packet, result)) return Fail("a change of a broken form");
  }
}

// Turns one packet into an entry of result.Changes, in the order received; false for a broken
// form, on which Answer fails the whole conversation.
bool TMilter::TakeChange(const milter::TPacket& packet, TMilterResult& result) {
  TMilterChange change;
  change.Kind = static_cast<TMilterReply>(packet.Code);
  std::string_view data = packet.Data;
  if (change.Kind == TMilterReply::kReplaceBody) {
    // The pieces of one new body follow each other.
    for (TMilterChange& earlier : result.Changes) {
      // Pieces join the first body entry even if other changes came between them, so there is at
      // most one body change in the list.
      if (earlier.Kind == TMilterReply::kReplaceBody) {
        earlier.Value.append(data);
        return true;
      }
    }
    change.Value = std::string(data);
    result.Changes.push_back(std::move(change));
    return true;
  }
  if (change.Kind == TMilterReply::kInsertHeader || change.Kind == TMilterReply::kChangeHeader) {
    // These two kinds start with a four-byte index ahead of the name and value.
    if (data.size() < 4) return false;
    change.Index = milter::GetNumber(data, 0);
    data.remove_prefix(4);
  }
  std::vector<std::string> texts = milter::SplitNul(data);
  // The first text is the name, address or reason the change is about; only a quarantine may leave
  // it empty.
  if (texts.empty() || (texts[0].empty() && change.Kind != TMilterReply::kQuarantine)) return false;
  change.Name = texts[0];
  if (texts.size() > 1) change.Value = texts[1];
  const bool header = change.Kind == TMilterReply::kAddHeader ||
                      change.Kind == TMilterReply::kInsertHeader ||
                      change.Kind == TMilterReply::kChangeHeader;
  if (header) {
    // A field name is printable ASCII without the colon.
    for (char c : change.Name)
      if (c <= ' ' || c > '~' || c == ':') return false;
    // Only a change of an existing field may come without a value, and Value then stays as it was
    // made.
    if (texts.size() < 2 && change.Kind != TMilterReply::kChangeHeader) return false;
  }
  result.Changes.push_back(std::move(change));
  return true;
}

TMilterResult TMilter::Connect(const TMacros& macros, std::string_view host, char family,
                               uint16_t port, std::string_view address) {
  std::string data(host);
  data.push_back('\0');
  data.push_back(family);
  // Family 'U' has no port or address, so its data ends after the family byte.
  if (family != 'U') {
    // High byte first: port 2525 (0x09DD) goes out as 09 DD.
    data.push_back(static_cast<char>(port >> 8));
    data.push_back(static_cast<char>(port));
    data.append(address);
    data.push_back('\0');
  }
  return Stage(TStage::kConnect, TMilterCommand::kConnect, macros, data, milter::kNoConnect,
               milter::kNoConnectReply);
}

TMilterResult TMilter::Helo(const TMacros& macros, std::string_view name) {
  return Stage(TStage::kHelo, TMilterCommand::kHelo, macros, milter::NulTexts({name}),
               milter::kNoHelo, milter::kNoHeloReply);
}

TMilterResult TMilter::Mail(const TMacros& macros, const std::vector<std::string>& args) {
  // The views point into `args`, which outlives the call, so the strings are not copied here.
  std::vector<std::string_view> texts(args.begin(), args.end());
  return Stage(TStage::kMail, TMilterCommand::kMail, macros, milter::NulTexts(texts),
               milter::kNoMail, milter::kNoMailReply);
}

TMilterResult TMilter::Rcpt(const TMacros& macros, const std::vector<std::string>& args) {
  std::vector<std::string_view> texts(args.begin(), args.end());
  return Stage(TStage::kRcpt, TMilterCommand::kRcpt, macros, milter::NulTexts(texts),
               milter::kNoRcpt, milter::kNoRcptReply);
}

TMilterResult TMilter::Data(const TMacros& macros) {
  return Stage(TStage::kData, TMilterCommand::kData, macros, {}, milter::kNoData,
               milter::kNoDataReply);
}

TMilterResult TMilter::Header(std::string_view name, std::string_view value) {
  // Without the negotiated step the filter gets the value without the blank after the colon. Just
  // one character is taken off, so "  x" becomes " x".
  if ((steps_ & milter::kLeadingSpace) == 0 && !value.empty() &&
      (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  // The macros are empty, so nothing is sent for them and the stage has no effect here.
  return Stage(TStage::kEndOfHeader, TMilterCommand::kHeader, {}, milter::NulTexts({name, value}),
               milter::kNoHeaders, milter::kNoHeaderReply);
}

TMilterResult TMilter::EndOfHeader(const TMacros& macros) {
  return Stage(TStage::kEndOfHeader, TMilterCommand::kEndOfHeader, macros, {},
               milter::kNoEndOfHeader, milter::kNoEndOfHeaderReply);
}

TMilterResult TMilter::Body(std::string_view chunk) {
  // No macros go with a body piece: the stage only names them.
  return Stage(TStage::kData, TMilterCommand::kBody, {}, chunk, milter::kNoBody,
               milter::kNoBodyReply);
}

// Both masks are 0, so this command is always sent and its answer always awaited. It is the one
// stage at which Answer accepts changes.
TMilterResult TMilter::EndOfMessage(const TMacros& macros) {
  return Stage(TStage::kEndOfMessage, TMilterCommand::kEndOfBody, macros, {}, 0, 0);
}

// No answer is read after an abort. If the send works, the filter stays usable for further stages.
void TMilter::Abort() {
  if (!failed_ && !Send(TMilterCommand::kAbort, {})) failed_ = true;
}

void TMilter::Quit() {
  if (!failed_) Send(TMilterCommand::kQuit, {});
  // Set even after a good send, so a later stage fails at once and a second Quit sends nothing.
  failed_ = true;
}

}  // namespace pelmar
