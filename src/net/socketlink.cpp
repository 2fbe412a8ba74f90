// TSocketLink: the session link calls on the worker's socket.
#include "net/socketlink.h"

#include <poll.h>

#include "foundation/lifetime.h"
#include "net/socket.h"
#include "net/socketthread.h"

namespace pelmar {

TSocketLink::TSocketLink(TSocketThread& worker, TSessionLine& lines, const TLifetime* alive,
                         int finalMs)
    : worker_(worker), lines_(lines), alive_(alive), finalMs_(finalMs) {}

// Borrowed: the worker keeps ownership. It is looked up anew on each call and is null while the
// worker holds no socket, which Pending alone tests here.
TSocket* TSocketLink::Socket() const { return worker_.Socket.get(); }

TAddress TSocketLink::PeerAddress() const { return Socket()->Peer(); }

bool TSocketLink::RecvRawLine(std::string& line, TTraceMask mask) {
  return lines_.RecvRawLine(Socket(), alive_, line, mask);
}

bool TSocketLink::RecvBytes(std::string& bytes, size_t length) {
  return lines_.RecvBytes(Socket(), alive_, bytes, length);
}

bool TSocketLink::SendLine(std::string_view text, std::string_view shown) {
  return lines_.SendLine(Socket(), alive_, text, shown);
}

bool TSocketLink::SendLines(const std::vector<std::string>& lines) {
  return lines_.SendLines(Socket(), alive_, lines);
}

bool TSocketLink::SendBlock(std::string_view bytes) {
  const int length = static_cast<int>(bytes.size());
  // A partial send counts as failure: 400 of 1000 bytes gives false.
  return Socket()->BlockSend(alive_, bytes.data(), length) == length;
}

// Unlike the other sends, this one is not handed alive_; finalMs_ is its bound.
bool TSocketLink::SendFinalLine(std::string_view text) {
  return lines_.SendFinalLine(Socket(), text, finalMs_);
}

bool TSocketLink::StartTls(const TTlsContext& context, int timeout, std::string& error) {
  return Socket()->StartTls(alive_, context, timeout, {}, error);
}

std::string TSocketLink::TlsText() const {
  const TTlsSession* tls = Socket()->Tls();
  return tls != nullptr ? tls->Description() : std::string();
}

void TSocketLink::RateFloor(int graceSeconds, int bytesPerSecond) {
  // A rate of zero or less removes the floor, and graceSeconds is then ignored.
  if (bytesPerSecond > 0) Socket()->SetRateFloor(graceSeconds, bytesPerSecond);
  else Socket()->ClearRateFloor();
}

bool TSocketLink::Pending() const {
  TSocket* socket = Socket();
  // A missing or invalid socket counts as pending, so a caller does not wait for input that can't
  // come.
  if (socket == nullptr || !socket->Valid()) return true;
  // Asked before the poll, which sees only what the kernel still holds, not bytes already read
  // from it.
  if (socket->HasPending()) return true;
  pollfd fd{socket->Handle, POLLIN, 0};
  // Time-out 0 makes this a look, not a wait. A hang-up or socket error also counts, as poll
  // reports those unasked; a failed poll (-1) gives false.
  return ::poll(&fd, 1, 0) > 0;
}

// Returns at once: the worker only notes the wake and alive_, and its step loop acts on them after
// the current step returns true. A second call in the same step replaces the first.
void TSocketLink::Park(const TWake& wake) { worker_.Park(wake, alive_); }

}  // namespace pelmar
