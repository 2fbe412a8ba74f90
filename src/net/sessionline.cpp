// TSessionLine: LineRecv and LineSend with the dialogue's log texts.
#include "net/sessionline.h"

#include <algorithm>

#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "net/socket.h"

namespace pelmar {

namespace {

// What follows the prefix in the log line of a failed LineRecv.
const char* FailureText(int result) {
  switch (result) {
    case TSocket::kRecvTooLong:
      return " ERROR LineRecv ( buffer over )";
    case TSocket::kRecvTimeout:
      return " ERROR LineRecv ( timeout )";
    case TSocket::kRecvFailed:
      return " ERROR LineRecv";
    default:
      return " ERROR LineRecv ( receive 0 octet)";
  }
}

const char* FailureWords(int result) {
  switch (result) {
    case TSocket::kRecvTooLong:
      return "line too long";
    case TSocket::kRecvTimeout:
      return "timeout";
    case TSocket::kRecvFailed:
      return "receive failed";
    default:
      return "connection closed";
  }
}

}  // namespace

TSessionLine::TSessionLine(std::string prefix, TOneLog* log, int timeout)
    : prefix_(std::move(prefix)), log_(log), timeout_(timeout) {}

// On failure the line is left as the receive left it: after an overlong line, for instance, it
// holds the 65,534 characters read so far, so callers must look at the result first.
bool TSessionLine::RecvLine(TSocket* socket, const TLifetime* alive, std::string& line) {
  if (!RecvRawLine(socket, alive, line)) return false;
  ChopLineEnd(line);
  return true;
}

bool TSessionLine::RecvRawLine(TSocket* socket, const TLifetime* alive, std::string& line,
                               TTraceMask mask) {
  const int r = socket->LineRecv(alive, timeout_, line);
  // LineRecv gives -1 both for a lost connection and for a stop, so the flag decides which it was.
  // A line that came in complete is still delivered, even when the flag dropped meanwhile.
  if (r <= 0 && !alive->Alive()) return Stopped();
  return Received(r, line, mask);
}

// A receive the stop ended is no fault of the peer's: nothing is logged.
bool TSessionLine::Stopped() {
  recvFailure_ = kStopped;
  return false;
}

bool TSessionLine::Received(int r, const std::string& line, TTraceMask mask) {
  if (r > 0) {
    if (log_ != nullptr && log_->Enabled(TOneLog::kTrace)) {
      // The caller's line must keep its line end, so the chopping is done on a copy, made just
      // when the trace will show it.
      std::string shown = line;
      ChopLineEnd(shown);
      Trace('<', mask != nullptr ? mask(shown) : shown);
    }
    return true;
  }
  // A later success does not reset this text, so it means something only right after a receive
  // returned false.
  recvFailure_ = FailureWords(r);
  if (log_ != nullptr) log_->Write(TOneLog::kError, prefix_ + FailureText(r));
  return false;
}

bool TSessionLine::RecvBytes(TSocket* socket, const TLifetime* alive, std::string& bytes,
                             size_t length) {
  bytes.resize(length);
  size_t got = 0;
  // BlockRecv starts no timer of its own; its waits watch this one. Starting it again after each
  // piece makes the time-out bound the gaps and not the whole transfer.
  socket->StartTimer(timeout_);
  while (got < length) {
    // For 100,000 bytes the first request is for 65,536 and, if that is filled, the next for
    // 34,464.
    const int want = static_cast<int>(std::min<size_t>(length - got, TSocket::kBufferSize));
    const int n = socket->BlockRecv(alive, bytes.data() + got, want);
    if (n > 0) {
      got += static_cast<size_t>(n);
      socket->StartTimer(timeout_);
      continue;
    }
    const bool timedOut = n == 0 && socket->TimerFired && alive->Alive();
    // BlockRecv returns 0 after one quiet polling interval, which is no failure until the timer
    // has fired.
    if (n == 0 && !timedOut && alive->Alive()) continue;
    if (!alive->Alive()) {
      // The text was sized for the full length in advance; cut it back to the bytes counted so
      // far.
      bytes.resize(got);
      return Stopped();
    }
    recvFailure_ = timedOut ? "timeout" : "receive failed";
    bytes.resize(got);
    if (log_ != nullptr)
      log_->Write(TOneLog::kError,
                  prefix_ + (timedOut ? " ERROR BlockRecv ( timeout )" : " ERROR BlockRecv"));
    return false;
  }
  if (log_ != nullptr && log_->Enabled(TOneLog::kTrace))
    Trace('<', "(" + std::to_string(length) + " octets)");
  return true;
}

bool TSessionLine::SendLine(TSocket* socket, const TLifetime* alive, std::string_view text) {
  return SendLine(socket, alive, text, text);
}

bool TSessionLine::SendLine(TSocket* socket, const TLifetime* alive, std::string_view text,
                            std::string_view shown) {
  if (socket->LineSend(alive, text) == -1) return false;
  Trace('>', shown);
  return true;
}

bool TSessionLine::SendLines(TSocket* socket, const TLifetime* alive,
                             const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text.append(line).append("\r\n");
  const int length = static_cast<int>(text.size());
  // A stop in mid-send gives a short count and not -1, so the count is compared with the full
  // length. With no lines at all both are 0 and the call succeeds.
  if (socket->BlockSend(alive, text.data(), length) != length) return false;
  for (const std::string& line : lines) Trace('>', line);
  return true;
}

bool TSessionLine::SendFinalLine(TSocket* socket, std::string_view text, int maxMs) {
  if (socket->FinalLineSend(text, maxMs) == -1) return false;
  Trace('>', text);
  return true;
}

void TSessionLine::Trace(char direction, std::string_view text) {
  if (log_ == nullptr || !log_->Enabled(TOneLog::kTrace)) return;
  std::string entry = prefix_;
  entry += ' ';
  entry += direction;
  entry += ' ';
  // Prefix, direction and blanks count towards the limit: "POP3-CLIENT < " takes 14 characters and
  // leaves 1,009. The comparison keeps the unsigned difference from wrapping round when the prefix
  // alone fills the entry.
  entry.append(text.substr(0, kMaxLogText > entry.size() ? kMaxLogText - entry.size() : 0));
  log_->Write(TOneLog::kTrace, entry);
}

}  // namespace pelmar
