// TSessionLine: the line wrappers every protocol dialogue uses, configured
// with the dialogue's log prefix ("SMTP-SERVER", "POP3-CLIENT", ...), log
// channel and line time-out in seconds.
//
//   RecvLine(socket, alive, line): one line without its line end; logs it
//     at level 4 as "<prefix> < %s". False on any receive failure, logged at
//     level 1 as "<prefix> ERROR LineRecv" with "( timeout )",
//     "( buffer over )" or "( receive 0 octet)" where they apply.
//   RecvFailure(): what the last failed receive met, in words ("timeout",
//     "line too long", "connection closed", "receive failed", or kStopped
//     for one that the alive flag ended, which logs no error).
//   RecvRawLine(socket, alive, line[, mask]): the same with the line end
//     kept as received (CR LF, a bare LF, or none for a partial line at the
//     close), for dialogues that must tell them apart; the trace shows
//     mask(line) when a mask is given (to hide a secret).
//   RecvBytes(socket, alive, bytes, length): exactly `length` bytes, each
//     gap between them bounded by the time-out; traced as "<prefix> <
//     (N octets)". False as RecvLine, logged as "<prefix> ERROR BlockRecv"
//     with "( timeout )" where it applies.
//   SendLine(socket, alive, text[, shown]): the text followed by CR LF; logs
//     it (or `shown`, e.g. a masked password) at level 4 as "<prefix> > %s".
//     False when it could not be sent (nothing is logged then).
//   SendLines(socket, alive, lines): the lines, each followed by CR LF, in
//     one send (a multi-line reply reaches the peer whole), each logged as
//     SendLine logs it.
//   SendFinalLine(socket, text, maxMs): SendLine of an answer that a stop
//     must not swallow, bounded by `maxMs` instead (TSocket::FinalLineSend).
//   Received(result, line, mask) / Sent(shown): the logging of the above
//     alone, for a link that moves the lines itself: Received takes what
//     LineRecv returned (a length, or kRecvFailed and the like) and gives
//     RecvRawLine's result.
//
// A logged protocol line is cut to 1,023 characters in all.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/lifetime.h"

namespace pelmar {

class TOneLog;
class TSocket;

class TSessionLine {
 public:
  static constexpr size_t kMaxLogText = 1023;
  static constexpr const char* kStopped = "servers stopping";

  TSessionLine(std::string prefix, TOneLog* log, int timeout);

  // Makes the traced form of a received line (without its line end).
  using TTraceMask = std::string (*)(std::string_view line);

  bool RecvLine(TSocket* socket, const TLifetime* alive, std::string& line);
  bool RecvRawLine(TSocket* socket, const TLifetime* alive, std::string& line,
                   TTraceMask mask = nullptr);
  bool RecvBytes(TSocket* socket, const TLifetime* alive, std::string& bytes, size_t length);
  bool SendLine(TSocket* socket, const TLifetime* alive, std::string_view text);
  bool SendLine(TSocket* socket, const TLifetime* alive, std::string_view text,
                std::string_view shown);
  bool SendLines(TSocket* socket, const TLifetime* alive, const std::vector<std::string>& lines);
  bool SendFinalLine(TSocket* socket, std::string_view text, int maxMs);

  bool Received(int result, const std::string& line, TTraceMask mask);
  void Sent(std::string_view shown) { Trace('>', shown); }

  const char* RecvFailure() const { return recvFailure_; }
  const std::string& Prefix() const { return prefix_; }
  int Timeout() const { return timeout_; }
  void SetTimeout(int seconds) { timeout_ = seconds; }

 private:
  void Trace(char direction, std::string_view text);
  bool Stopped();

  std::string prefix_;
  TOneLog* log_;
  int timeout_;
  const char* recvFailure_ = "";
};

}  // namespace pelmar
