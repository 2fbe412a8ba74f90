// TSocket over POSIX non-blocking IPv4 and IPv6 sockets. The flags that a socket
// event window would raise are raised here by the waits themselves:
// Connected when a pending connect completes with SO_ERROR 0, Closed when a
// receive sees the peer's orderly close, TimerFired when the deadline of
// StartTimer has passed.
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/lifetime.h"
#include "net/socketbase.h"

namespace pelmar {

namespace {

using TClock = std::chrono::steady_clock;

bool Live(const TLifetime* alive) { return alive->Alive(); }

// An interrupted call counts as "not yet" as well: the callers wait and try again instead of
// giving the connection up.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

void LocalAddress(int handle, sockaddr_storage& out) {
  socklen_t len = sizeof out;
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&out), &len) != 0) out = sockaddr_storage{};
}

int PortOf(const sockaddr_storage& address) {
  // The port sits at the same place in both families.
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// Line protocols write a reply as several short sends; without this each
// one after the first would wait for the peer's delayed acknowledgement.
void NoDelay(int handle) {
  int one = 1;
  setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A fresh non-blocking handle of the socket's kind and the address's family; false (the error in
// LastError) when no handle could be made.
bool OpenHandle(TSocket& s, const TAddress& address) {
  const int domain = address.IsV6() ? AF_INET6 : AF_INET;
  // Setting both flags at creation leaves no moment in which the handle could block or be
  // inherited by a program started from another thread.
  s.Handle =
      socket(domain, (s.Datagrams() ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.Handle != -1) return true;
  s.LastError = errno;
  return false;
}

}  // namespace

TSocket::TSocket(const TKey&, TSocketBase* owner, TTransport transport)
    : Transport(transport), Owner(owner) {
  if (Owner != nullptr && !Owner->Register(this)) {
    // Forgetting the owner keeps the destructor from unregistering a socket that was never
    // registered, and Wait from asking for its wake-up handle.
    Owner = nullptr;
    noRoom_ = true;
  }
}

TSocket::~TSocket() {
  CloseHandle();
  if (Owner != nullptr) Owner->Unregister(this);
}

void TSocket::CloseHandle() {
  if (tls_) {
    // The TLS session works on the handle, so it is shut down before the handle is closed. After
    // Release the handle is -1 and the session is dropped without a word to the peer.
    if (Handle != -1) tls_->Shutdown();
    tls_.reset();
  }
  if (Handle != -1) close(Handle);
  Handle = -1;
}

// Callers pass errno by value, so the error is saved before the closing calls can overwrite it.
void TSocket::Fail(int error) {
  LastError = error;
  CloseHandle();
}

std::unique_ptr<TSocket> TSocket::Listen(TSocketBase* owner, TTransport transport, int port,
                                         const std::string& bindAddr) {
  auto s = std::make_unique<TSocket>(TKey{}, owner, transport);
  if (s->noRoom_) return s;
  std::optional<TAddress> address = ParseBindAddress(bindAddr);
  if (!address) {
    s->LastError = EADDRNOTAVAIL;
    return s;
  }
  if (!OpenHandle(*s, *address)) return s;
  sockaddr_storage sa;
  const socklen_t length = address->ToSockaddr(port, sa);
  SetV6Only(s->Handle, *address);
  if (!s->Datagrams()) {
    // A restarted server must be able to bind while old connections linger.
    int one = 1;
    // Stream sockets only: on a datagram socket the option would let a second process bind the
    // same port.
    setsockopt(s->Handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  // When bind fails, listen is not tried, so errno belongs to the call that failed.
  if (bind(s->Handle, reinterpret_cast<sockaddr*>(&sa), length) != 0 ||
      (!s->Datagrams() && listen(s->Handle, SOMAXCONN) != 0)) {
    s->Fail(errno);
    return s;
  }
  // Reading the address back gives the real port when the caller asked for port 0.
  LocalAddress(s->Handle, s->LocalAddr);
  return s;
}

std::unique_ptr<TSocket> TSocket::Adopt(TSocketBase* owner, TTransport transport, int handle) {
  auto s = std::make_unique<TSocket>(TKey{}, owner, transport);
  if (s->noRoom_) return s;
  s->Handle = handle;
  LocalAddress(handle, s->LocalAddr);
  return s;
}

std::unique_ptr<TSocket> TSocket::Accepted(TSocketBase* owner, int handle) {
  auto s = std::make_unique<TSocket>(TKey{}, owner, TTransport::Tcp);
  if (s->noRoom_) {
    // The handle became ours with the call, so a refused registration must close it here; the
    // caller does not.
    close(handle);
    return s;
  }
  s->Handle = handle;
  s->Connected = 1;
  // Accept already sets this flag; a handle accepted in another way gets it here, with its other
  // flags kept.
  int flags = fcntl(handle, F_GETFL);
  if (flags == -1 || fcntl(handle, F_SETFL, flags | O_NONBLOCK) == -1) {
    s->Fail(errno);
    return s;
  }
  NoDelay(handle);
  socklen_t len = sizeof s->PeerAddr;
  if (getpeername(handle, reinterpret_cast<sockaddr*>(&s->PeerAddr), &len) != 0) s->PeerAddr = {};
  LocalAddress(handle, s->LocalAddr);
  return s;
}

std::unique_ptr<TSocket> TSocket::Connect(TSocketBase* owner, TTransport transport,
                                          const std::string& host, int port) {
  auto s = std::make_unique<TSocket>(TKey{}, owner, transport);
  if (s->noRoom_) return s;
  std::optional<TAddress> peer = TAddress::Parse(host);
  if (!peer) {
    s->LastError = EADDRNOTAVAIL;
    return s;
  }
  if (!OpenHandle(*s, *peer)) return s;
  peer->ToSockaddr(port, s->PeerAddr);
  if (s->Datagrams()) {
    sockaddr_storage any;
    // Port 0 lets the system choose one. No connect is made for datagrams: SendSome names PeerAddr
    // with each send.
    const socklen_t length = TAddress::Any(peer->Family()).ToSockaddr(0, any);
    if (bind(s->Handle, reinterpret_cast<sockaddr*>(&any), length) != 0) {
      s->Fail(errno);
      return s;
    }
    LocalAddress(s->Handle, s->LocalAddr);
    s->Connected = 1;
    return s;
  }
  NoDelay(s->Handle);
  if (connect(s->Handle, reinterpret_cast<sockaddr*>(&s->PeerAddr), SockaddrLength(s->PeerAddr)) !=
          0 &&
      errno != EINPROGRESS) {
    s->Fail(errno);
    return s;
  }
  // Even a connect that succeeded at once is left pending. CheckConnect then finds the socket
  // writable without a wait and completes it in the same way.
  s->connectPending_ = true;
  return s;
}

void TSocket::StartTimer(int seconds) {
  TimerFired = 0;
  // A negative time counts as 0, so the next check of the timer fires.
  deadline_ = TClock::now() + std::chrono::seconds(std::max(seconds, 0));
  timerRunning_ = true;
}

bool TSocket::CheckTimer() {
  if (timerRunning_ && TClock::now() >= deadline_) {
    TimerFired = 1;
    // Once fired, the timer no longer runs, so its past deadline does not cut later waits to 0.
    // TimerFired stays set until the next StartTimer.
    timerRunning_ = false;
  }
  return TimerFired != 0;
}

int TSocket::Accept(TAddress* peer) {
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  int h = accept4(Handle, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  // With no connection pending this stores EAGAIN, so LastError alone is no sign of a broken
  // listener.
  if (h == -1) LastError = errno;
  if (h != -1 && peer != nullptr) *peer = TAddress::FromSockaddr(from);
  return h;
}

char* TSocket::Buffer() {
  // The 64 KiB are not zeroed; what lies outside ReadPos to DataEnd is undefined.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  return buffer_.get();
}

bool TSocket::ReleaseBuffer() {
  if (ReadPos < DataEnd) return false;
  ReadPos = DataEnd = 0;
  buffer_.reset();
  return true;
}

TAddress TSocket::Peer() const { return TAddress::FromSockaddr(PeerAddr); }
TAddress TSocket::From() const { return TAddress::FromSockaddr(FromAddr); }
int TSocket::LocalPort() const { return PortOf(LocalAddr); }
int TSocket::FromPort() const { return PortOf(FromAddr); }

void TSocket::SetRateFloor(int graceSeconds, int bytesPerSecond) {
  rateFloor_ = bytesPerSecond > 0;
  floorStart_ = TClock::now() + std::chrono::seconds(std::max(graceSeconds, 0));
  // Unread bytes are credited to the new floor: with 5,000 received and 200 of them still in the
  // buffer the base is 4,800, so the count starts at 200.
  floorBase_ = received_ - (DataEnd - ReadPos);
  floorRate_ = bytesPerSecond;
}

void TSocket::StartRecvTimer(int timeout, TClock::time_point limit) {
  StartTimer(timeout);
  // StartTimer has just set the deadline, which from here on can only move nearer. Without a line
  // limit `limit` is the clock's maximum and changes nothing.
  deadline_ = std::min(deadline_, limit);
  if (rateFloor_) {
    // Turns the bytes received since the base into the time they pay for: 3,000 bytes at 100 per
    // second put the deadline 30 seconds after the end of the grace. The division relies on
    // rateFloor_ being set for rates above 0 only.
    auto kept = std::chrono::milliseconds((received_ - floorBase_) * 1000 / floorRate_);
    deadline_ = std::min(deadline_, floorStart_ + kept);
  }
}

int TSocket::Wait(short events, int maxMs) {
  int timeout = std::max(maxMs, 0);
  if (timerRunning_) {
    // An expired time-out still lets the poll report what is there already.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - TClock::now()).count();
    // With 250 ms left and maxMs 100 the wait is 100 ms, with 40 ms left it is 40. Rounding up
    // keeps the poll from ending just short of the deadline and spinning through waits of 0.
    timeout = static_cast<int>(std::clamp<long long>(left, 0, timeout));
  }
  // poll skips an entry whose handle is -1. A wait for no events therefore leaves the socket out,
  // as a hang-up would otherwise end it at once.
  pollfd fds[2] = {{events != 0 ? Handle : -1, events, 0}, {-1, POLLIN, 0}};
  // Once the owner has been woken the wake-up stays readable; later waits
  // go without it and simply poll.
  if (Owner != nullptr && !Owner->Waking()) fds[1].fd = Owner->WakeHandle();
  int revents = 0;
  // A wake-up by the owner, an elapsed time and an interrupted poll all give 0; callers tell them
  // apart by their own flag and TimerFired.
  if (poll(fds, 2, timeout) > 0) revents = fds[0].revents;
  CheckTimer();
  return revents;
}

void TSocket::CheckConnect(int maxMs) {
  if (Connected) return;
  if (!connectPending_ || Handle == -1) {
    // Nothing is left to complete, but the time is still spent, so a caller that loops on this
    // does not spin.
    Wait(0, maxMs);
    return;
  }
  // A refused connect can show as an error or a hang-up, so these end the wait too; SO_ERROR then
  // tells success from failure.
  if ((Wait(POLLOUT, maxMs) & (POLLOUT | POLLERR | POLLHUP)) == 0) return;
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(Handle, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  // The outcome is taken once. After a failure, later calls merely wait, and LastError keeps the
  // reason.
  connectPending_ = false;
  LastError = error;
  if (error != 0) return;
  // The system picks the local address during the connect. It is stored before Connected is
  // raised, so whoever sees the flag finds the address filled in.
  LocalAddress(Handle, LocalAddr);
  Connected = 1;
}

// Waits for data first and then receives: a dialogue mostly finds nothing
// yet when its buffer has run dry, and this saves the receive that would
// only report so.
TSocket::TRecvResult TSocket::RecvMore(const TLifetime* alive) {
  // After a reset the kernel reports an end of data; that is no orderly close.
  if (broken_) return TRecvResult::kFailed;
  if (tls_) return TlsRecv(alive);
  while (Live(alive)) {
    // A receive with no room would return 0 and look like the peer's close. LineRecv and BlockRecv
    // rewind the empty buffer before they call, which leaves the full 65,534 bytes free.
    if (DataEnd >= kMaxFill) return TRecvResult::kNothing;
    // Hang-up and error go on to the receive as well, since it hands out any data still queued and
    // then tells a close from a failure.
    if ((Wait(POLLIN, kPollMs) & (POLLIN | POLLHUP | POLLERR)) == 0) return TRecvResult::kNothing;
    ssize_t n;
    if (Datagrams()) {
      socklen_t len = sizeof FromAddr;
      n = recvfrom(Handle, Buffer() + DataEnd, kMaxFill - DataEnd, MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&FromAddr), &len);
    } else {
      // MSG_DONTWAIT matters for an adopted handle, whose caller may have left it in blocking
      // mode.
      n = recv(Handle, Buffer() + DataEnd, kMaxFill - DataEnd, MSG_DONTWAIT);
    }
    if (n > 0) {
      DataEnd += static_cast<int>(n);
      received_ += n;
      return TRecvResult::kData;
    }
    if (n == 0) {
      if (Datagrams()) continue;  // an empty datagram
      Closed = 1;
      if (Connected && Closed) return TRecvResult::kFailed;
      continue;
    }
    LastError = errno;
    if (!WouldBlock(errno)) {
      // From now on every receive fails at once, in clear and under TLS alike, so the end of data
      // that follows an error can't pass for an orderly close.
      broken_ = true;
      return TRecvResult::kFailed;
    }
  }
  // A stop is reported like a failure; callers who care look at the flag themselves.
  return TRecvResult::kFailed;
}

// TLS may hold decrypted bytes the descriptor no longer shows: the read
// comes first, and only what it waits for is waited for.
TSocket::TRecvResult TSocket::TlsRecv(const TLifetime* alive) {
  while (Live(alive)) {
    if (DataEnd >= kMaxFill) return TRecvResult::kNothing;
    int got = 0;
    switch (tls_->Read(Buffer() + DataEnd, kMaxFill - DataEnd, got)) {
      case TTlsSession::TIo::kDone:
        DataEnd += got;
        received_ += got;
        return TRecvResult::kData;
      case TTlsSession::TIo::kWantRead:
        if ((Wait(POLLIN, kPollMs) & (POLLIN | POLLHUP | POLLERR)) == 0)
          return TRecvResult::kNothing;
        continue;
      // TLS may have to send something of its own before it can read on, so here the wait is for
      // room and not for data.
      case TTlsSession::TIo::kWantWrite:
        if ((Wait(POLLOUT, kPollMs) & (POLLOUT | POLLHUP | POLLERR)) == 0)
          return TRecvResult::kNothing;
        continue;
      case TTlsSession::TIo::kClosed:
        Closed = 1;
        return TRecvResult::kFailed;
      case TTlsSession::TIo::kFailed:
        // TLS errors carry no errno here; a connection reset stands in for all of them.
        LastError = ECONNRESET;
        broken_ = true;
        return TRecvResult::kFailed;
    }
  }
  return TRecvResult::kFailed;
}

bool TSocket::StartTls(const TLifetime* alive, const TTlsContext& context, int timeout,
                       const TTlsPeer& peer, std::string& error) {
  ReadPos = DataEnd = 0;
  if (Handle == -1 || Datagrams() || tls_) {
    error = "no connection for TLS";
    return false;
  }
  tls_ = TTlsSession::Make(context, Handle, peer);
  if (!tls_) {
    error = "no TLS session";
    return false;
  }
  // Started once for the whole handshake and not per step, so a peer that answers slowly can't
  // stretch it.
  StartTimer(timeout);
  for (;;) {
    TTlsSession::TIo r = tls_->Handshake();
    short events = 0;
    if (r == TTlsSession::TIo::kDone) return true;
    if (r == TTlsSession::TIo::kWantRead) events = POLLIN;
    if (r == TTlsSession::TIo::kWantWrite) events = POLLOUT;
    if (events == 0) {
      error = r == TTlsSession::TIo::kClosed ? "closed during the handshake" : tls_->ErrorText();
      break;
    }
    // Tested after the handshake step, so a handshake that has just completed counts even when a
    // stop came in the meantime.
    if (!Live(alive)) {
      error = "stopped";
      break;
    }
    Wait(events, kPollMs);
    if (TimerFired) {
      error = "handshake timeout";
      break;
    }
  }
  // The failed session stays in place: receives now fail through broken_, and sends still go to
  // the TLS session, so nothing slips out in clear.
  broken_ = true;
  LastError = ECONNRESET;
  return false;
}

ssize_t TSocket::SendSome(const char* data, size_t length, short& waitFor) {
  waitFor = POLLOUT;
  if (Datagrams())
    return sendto(Handle, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&PeerAddr),
                  SockaddrLength(PeerAddr));
  // MSG_NOSIGNAL turns a send to a closed connection into an EPIPE error; otherwise SIGPIPE could
  // end the process.
  if (!tls_) return send(Handle, data, length, MSG_NOSIGNAL);
  int done = 0;
  // The TLS write takes an int, so a longer block is cut to 1 GiB here; SendBytes comes back for
  // the rest.
  switch (tls_->Write(data, static_cast<int>(std::min<size_t>(length, 1 << 30)), done)) {
    case TTlsSession::TIo::kDone:
      return done;
    case TTlsSession::TIo::kWantRead:
      // A handshake message of the peer has to come in first; the socket
      // is writable all the while, so waiting for room would never sleep.
      waitFor = POLLIN;
      // SendBytes judges by errno, so TLS's wish to wait is put into the form a plain socket would
      // use.
      errno = EAGAIN;
      return -1;
    case TTlsSession::TIo::kWantWrite:
      errno = EAGAIN;
      return -1;
    default:
      errno = ECONNRESET;
      return -1;
  }
}

int TSocket::LineRecv(const TLifetime* alive, int timeout, std::string& dest) {
  dest.clear();
  // Fixed once, before the first byte. With a time-out of 10 and a LineLimit of 60, a peer sending
  // one byte every 5 seconds restarts the time-out each time but is still cut off after 60.
  const TClock::time_point limit =
      LineLimit > 0 ? TClock::now() + std::chrono::seconds(LineLimit) : TClock::time_point::max();
  while (Live(alive)) {
    while (ReadPos < DataEnd) {
      const char* from = Buffer() + ReadPos;
      int avail = DataEnd - ReadPos;
      const char* lf = static_cast<const char*>(std::memchr(from, '\n', avail));
      int take = lf != nullptr ? static_cast<int>(lf - from) + 1 : avail;
      int chars = lf != nullptr ? take - 1 : take;  // characters before the LF
      int room = kLineBufferSize - 1 - static_cast<int>(dest.size());
      // With `dest` empty the room is 65,534: a line of 65,533 characters and its LF still fits,
      // one more character is too long. The rest of the long line stays in the buffer, and the
      // next call reads on from there.
      if (chars >= room) {
        dest.append(from, room);
        ReadPos += room;
        return kRecvTooLong;
      }
      dest.append(from, take);
      ReadPos += take;
      if (lf != nullptr) {
        int length = static_cast<int>(dest.size());
        // The result is still 1, which keeps an empty line apart from the failures, all of them
        // below 0.
        if (length == 1) dest.clear();  // a bare LF gives the empty text
        return length;
      }
    }
    // All buffered bytes are used up; rewinding gives the next receive the whole buffer.
    ReadPos = DataEnd = 0;
    StartRecvTimer(timeout, limit);
    for (;;) {
      if (!Live(alive)) return kRecvFailed;
      if (Handle == -1) return kRecvFailed;
      TRecvResult r = RecvMore(alive);
      if (r == TRecvResult::kFailed) {
        // The part of a line that came before the close is handed over once.
        return dest.empty() ? kRecvFailed : static_cast<int>(dest.size()) + 1;
      }
      if (r == TRecvResult::kData) break;
      // Looked at after the data, so bytes that arrive right at the deadline still count.
      if (TimerFired) return kRecvTimeout;
    }
  }
  return kRecvFailed;
}

// The destination is filled on failure too, with what had come in by then. A received line may
// contain zero bytes, so the result is a better measure of its length than strlen.
int TSocket::LineRecv(const TLifetime* alive, int timeout, char* dest) {
  std::string line;
  int r = LineRecv(alive, timeout, line);
  std::memcpy(dest, line.data(), line.size());
  dest[line.size()] = 0;
  return r;
}

int TSocket::BlockRecv(const TLifetime* alive, char* dest, int length) {
  if (length <= 0) return 0;
  std::memset(dest, 0, length);
  int copied = 0;
  while (Live(alive) && copied < length) {
    if (ReadPos < DataEnd) {
      int k = std::min(length - copied, DataEnd - ReadPos);
      std::memcpy(dest + copied, Buffer() + ReadPos, k);
      ReadPos += k;
      copied += k;
      // What did not fit stays in the buffer, and the next call returns it before it receives
      // another datagram.
      if (Datagrams()) break;  // one datagram per call
      continue;
    }
    ReadPos = DataEnd = 0;
    if (Handle == -1 && copied == 0) return -1;
    TRecvResult r = RecvMore(alive);
    if (r == TRecvResult::kFailed) return -1;
    // The first quiet interval ends the call: asked for 1,000 bytes with 300 in the buffer and
    // nothing following, it returns 300.
    if (r == TRecvResult::kNothing) return copied;
  }
  if (ReadPos == DataEnd) ReadPos = DataEnd = 0;
  return copied;
}

bool TSocket::AwaitSend(const TLifetime* alive, short events, TClock::time_point progress,
                        const TClock::time_point* deadline) {
  const auto now = TClock::now();
  // LastError is left as the blocked send set it; only the send time-out below stores ETIMEDOUT.
  if (deadline != nullptr && now >= *deadline) return false;
  auto end = deadline != nullptr ? *deadline : TClock::time_point::max();
  if (SendTimeout > 0) {
    const auto stalled = progress + std::chrono::seconds(SendTimeout);
    if (now >= stalled) {
      LastError = ETIMEDOUT;
      return false;
    }
    end = std::min(end, stalled);
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
  // With SendTimeout 30 and 29.95 seconds gone without progress, the wait is 50 ms and not 100.
  // After a stop the wait is skipped but the result is still true, so that SendBytes ends its loop
  // with a short count instead of -1.
  if (Live(alive)) Wait(events, static_cast<int>(std::min<long long>(left, kPollMs)));
  return true;
}

int TSocket::SendBytes(const TLifetime* alive, const char* data, int length,
                       const TClock::time_point* deadline) {
  int sent = 0;
  auto progress = TClock::now();
  while (Live(alive) && sent < length) {
    short waitFor = POLLOUT;
    ssize_t n = SendSome(data + sent, static_cast<size_t>(length - sent), waitFor);
    if (n > 0) {
      sent += static_cast<int>(n);
      // Each byte that passes restarts the send time-out, so a slow but steady peer is not cut
      // off.
      progress = TClock::now();
      continue;
    }
    if (n < 0) {
      LastError = errno;
      if (!WouldBlock(errno)) return -1;
    }
    // The send comes first and the time limits are looked at only once it has to wait, so even a
    // deadline already past allows one attempt.
    if (!AwaitSend(alive, waitFor, progress, deadline)) return -1;
  }
  return sent;
}

int TSocket::BlockSend(const TLifetime* alive, const char* data, int length) {
  return SendBytes(alive, data, length, nullptr);
}

int TSocket::LineSend(const TLifetime* alive, std::string_view text) {
  return SendLine(alive, text, nullptr);
}

int TSocket::FinalLineSend(std::string_view text, int maxMs) {
  // Nothing here clears this flag, so the deadline bounds the wait, along with SendTimeout where
  // one is set.
  static const TLifetime kAlways;
  const auto deadline = TClock::now() + std::chrono::milliseconds(maxMs);
  return SendLine(&kAlways, text, &deadline);
}

int TSocket::SendLine(const TLifetime* alive, std::string_view text,
                      const TClock::time_point* deadline) {
  // Text and line end go out from one buffer: with TCP_NODELAY two sends could leave as two
  // packets. The buffer belongs to the socket, so two threads must not send lines on it at once.
  sendLine_.assign(text);
  sendLine_.append("\r\n");
  const int length = static_cast<int>(sendLine_.size());
  // A send that a stop cut short counts as failed, because half a line is of no use to the peer.
  return SendBytes(alive, sendLine_.data(), length, deadline) == length ? length : -1;
}

void SetV6Only(int handle, const TAddress& bound) {
  if (!bound.IsV6()) return;
  int only = bound.IsUnspecified() ? 0 : 1;
  setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
}

void ChopLineEnd(std::string& text) {
  // The limit of two keeps characters that belong to the text: "a" CR CR LF becomes "a" CR.
  for (int i = 0; i < 2 && !text.empty() && (text.back() == '\r' || text.back() == '\n'); ++i)
    text.pop_back();
}

void ChopLineEnd(char* text) {
  size_t n = std::strlen(text);
  for (int i = 0; i < 2 && n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'); ++i)
    text[--n] = 0;
}

}  // namespace pelmar
