// `TMilter`: the conversation with one mail filter for one SMTP session.
//
// Negotiate() offers protocol version 6 with every action and every step
// this server can leave out, and takes what the filter answers: the
// actions it may ask for, the steps it wants left out or answered without
// a reply, and the macros it wants at each stage (else every macro the
// caller hands over is sent). Then each stage of the session goes to the
// filter in order: Connect, Helo, Mail, Rcpt, Data, Header..., EndOfHeader,
// Body..., EndOfMessage; Abort ends a message early (RSET, a refusal) and
// Quit the conversation. A stage the filter asked to leave out is not sent
// and continues.
//
// Each stage's answer is a TMilterResult: continue, accept (the filter
// wants nothing more of this message, or of the session when it said so at
// connect or HELO), reject or tempfail (with the filter's own reply when
// it gave one), discard, skip (no more body), or failed: the filter did
// not answer in time, closed, broke the framing, answered what its stage
// can't be answered with, or asked for an action it did not negotiate.
// Once failed, every later stage is failed at once. At the end of the
// message the result carries the changes the filter asked for, in order;
// they are the caller's to apply, and only when the result is not failed,
// so a filter that dies half-way changes nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "milter/milterlink.h"
#include "milter/milterprotocol.h"
#include "milter/milteraddress.h"

namespace pelmar {

enum class TMilterAction { kContinue, kAccept, kReject, kTempfail, kDiscard, kSkip, kFailed };

// One change a filter asks for at the end of a message.
struct TMilterChange {
  TMilterReply Kind;   // kAddHeader, kInsertHeader, kChangeHeader, kAddRcpt[WithArgs],
                       // kDeleteRcpt, kChangeFrom, kReplaceBody, kQuarantine
  uint32_t Index = 0;  // kInsertHeader: position; kChangeHeader: occurrence (from 1)
  std::string Name;    // header name, recipient, sender or quarantine reason
  std::string Value;   // header value (empty: delete), ESMTP arguments, body data
};

struct TMilterResult {
  TMilterAction Action = TMilterAction::kContinue;
  std::string Reply;  // the filter's reply text for reject / tempfail, or empty
  std::vector<TMilterChange> Changes;
  std::string Error;  // why it failed
};

using TMacros = std::vector<std::pair<std::string, std::string>>;

class TMilter {
 public:
  using TClock = std::chrono::steady_clock;
  // Longest reply text of a filter that is used; a longer one fails it.
  static constexpr size_t kMaxReply = 2048;

  // `timeout`: seconds each answer may take.
  TMilter(std::unique_ptr<TMilterLink> link, int timeout);

  bool Negotiate(std::string& error);

  // `family` '4', '6' or 'L' (local, unknown address); `port` the peer's.
  TMilterResult Connect(const TMacros& macros, std::string_view host, char family, uint16_t port,
                        std::string_view address);
  TMilterResult Helo(const TMacros& macros, std::string_view name);
  TMilterResult Mail(const TMacros& macros, const std::vector<std::string>& args);
  TMilterResult Rcpt(const TMacros& macros, const std::vector<std::string>& args);
  TMilterResult Data(const TMacros& macros);
  // `value` as it follows the colon, folded lines joined by LF; the one
  // blank after the colon is kept only for a filter that asked for it.
  TMilterResult Header(std::string_view name, std::string_view value);
  TMilterResult EndOfHeader(const TMacros& macros);
  TMilterResult Body(std::string_view chunk);
  TMilterResult EndOfMessage(const TMacros& macros);
  void Abort();
  void Quit();

  bool Failed() const { return failed_; }
  bool WantsBody() const { return (steps_ & milter::kNoBody) == 0; }
  bool WantsHeaders() const { return (steps_ & milter::kNoHeaders) == 0; }
  uint32_t Actions() const { return actions_; }
  // Header values go to the filter and come back with their leading blank.
  bool LeadingSpace() const { return (steps_ & milter::kLeadingSpace) != 0; }

 private:
  TMilterResult Stage(milter::TStage stage, TMilterCommand command, const TMacros& macros,
                      std::string_view data, uint32_t leftOut, uint32_t noReply);
  bool SendMacros(milter::TStage stage, TMilterCommand command, const TMacros& macros);
  bool Send(TMilterCommand command, std::string_view data);
  TMilterResult Answer(bool endOfMessage);
  bool TakeChange(const milter::TPacket& packet, TMilterResult& result);
  TMilterResult Fail(std::string error);
  TClock::time_point Deadline() const { return TClock::now() + std::chrono::seconds(timeout_); }

  std::unique_ptr<TMilterLink> link_;
  int timeout_;
  uint32_t actions_ = 0;
  uint32_t steps_ = 0;
  // The macros the filter asked for at each stage; none asked: all.
  std::vector<std::string> wanted_[milter::kStages];
  bool listed_[milter::kStages] = {};
  bool failed_ = false;
};

}  // namespace pelmar
