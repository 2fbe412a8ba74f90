// `TImapInput`: reads one IMAP command from the client, with its literals.
//
// A command is a line; a line that ends in a literal's length ("{N}", or
// "{N+}" for one the client sends without waiting) goes on after the N
// octets with the next line. The command is handed over as it was sent,
// the literals in their wire form, the last line end removed (see
// imapparser.h). Bounds: a literal may hold `literalLimit` octets (the
// caller's for the command: an APPEND's message, or kMaxLiteral), the
// lines of a command kMaxCommand octets in all, at most kMaxLiterals
// literals.
//
//   Read(command, limitOf): false when the connection failed (the session
//     ends); otherwise the result says what came: a command, a command
//     refused for a literal over the bound that the client waits to send
//     (answered here, the session goes on), or one that can't go on (a
//     literal over the bound sent without waiting, or too long a command:
//     answered here, the session ends). `limitOf` names the bound for the
//     literals of a command from its first line. Before a synchronising
//     literal the go-ahead "+ Ready for literal data" is sent (after
//     `flush`, the replies queued before).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pelmar {

class TSessionLink;

class TImapInput {
 public:
  static constexpr uint64_t kMaxLiteral = 64 * 1024;
  static constexpr size_t kMaxCommand = 64 * 1024;
  static constexpr int kMaxLiterals = 100;
  // The largest literal sent without waiting while LITERAL- is announced.
  static constexpr uint64_t kMaxNonSyncLiteral = 4096;

  enum class TResult { kCommand, kRefused, kFatal };
  using TLimitOf = std::function<uint64_t(std::string_view firstLine)>;
  using TSend = std::function<bool(std::string_view line)>;

  TImapInput(TSessionLink& link, TSend send) : link_(link), send_(std::move(send)) {}

  bool Read(std::string& command, const TLimitOf& limitOf, TResult& result);
  // Literals the client sends without waiting ("{N+}") may hold at most
  // this many octets (LITERAL-); a larger one can't go on.
  void SetNonSyncLimit(uint64_t limit) { nonSyncLimit_ = limit; }

 private:
  TSessionLink& link_;
  TSend send_;
  uint64_t nonSyncLimit_ = UINT64_MAX;
};

// The tag of a command line: its text up to the first blank, when that is
// a valid tag; else "*".
std::string TagOf(std::string_view line);
// The trace form of a line: the password of LOGIN masked.
std::string MaskImapSecret(std::string_view line);

}  // namespace pelmar
