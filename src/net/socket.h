// TSocket: the one socket type of the system, an IPv4 or IPv6 stream or
// datagram socket that never blocks, with a 64 KiB receive buffer of its own
// while it receives: made by the first receive that needs it and given back
// by ReleaseBuffer, so that a connection that waits idle holds none.
//
//   Listen / Accepted / Connect: the three kinds of socket (listening,
//     accepted from a listener, outgoing client). Each registers with its
//     owner first; a socket that can't be registered, created, bound or
//     connected keeps Handle -1 and its system error in LastError.
//   LineRecv: one line (LF included) with an inactivity time-out; returns
//     its length, -1 (failed, closed or stopped), -2 (time-out) or -3
//     (65,534 characters without a LF). A line cut off by the peer's close
//     or a reset is handed over once, as if it were whole.
//     Server sessions bound it further, so that a peer trickling a byte now
//     and then can't hold its session: LineLimit seconds for a whole line,
//     and a rate floor (SetRateFloor) under which the bytes received must
//     not fall once its grace has passed; either gives -2 as well.
//   BlockRecv / BlockSend / LineSend: fixed-length receive, block and line
//     sends; -1 on a connection error, and on a send that could pass no byte
//     for `SendTimeout` seconds (when set; LastError is then ETIMEDOUT).
//     FinalLineSend: a line send bounded by time instead of a flag.
//   StartTls: the TLS handshake on a stream connection (TTlsSession of
//     net/tls.h), bound by a time-out; from then on every receive and send
//     above passes through TLS, so the dialogues keep their line handling.
//     What was received before is discarded: bytes a peer sent in clear
//     behind its STARTTLS must never count as sent under TLS.
//   SetV6Only: how an IPv6 listener takes IPv4 peers.
//   ChopLineEnd: line ends. (Address texts are in net/address.h.)
//
// Every operation takes `alive`, a flag it watches: once it reads 0 the
// operation gives up. Waits are poll() on the socket that end as soon as the
// awaited event happens (data, writable, connect completed, peer closed,
// deadline reached, the owner's wake-up) and last at most 100 ms, so a
// cleared flag is seen within one polling interval.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/lifetime.h"
#include "net/address.h"
#include "net/tls.h"
#include "net/transport.h"

namespace pelmar {

class TSocketBase;

class TSocket {
  struct TKey {
    explicit TKey() = default;
  };

 public:
  static constexpr int kBufferSize = 65536;
  // A receive never fills more than this much of the buffer.
  static constexpr int kMaxFill = 65534;
  // LineRecv's destination must hold this many bytes (65,534 characters + 0).
  static constexpr int kLineBufferSize = 65535;
  // Longest single wait of a receive: the polling interval.
  static constexpr int kPollMs = 100;

  // Results of LineRecv that are not a line length.
  enum : int { kRecvFailed = -1, kRecvTimeout = -2, kRecvTooLong = -3 };

  // A listening socket on `port` of `bindAddr` (ParseBindAddress): "::"
  // takes IPv4 peers too, any other IPv6 address IPv6 peers only.
  static std::unique_ptr<TSocket> Listen(TSocketBase* owner, TTransport transport, int port,
                                         const std::string& bindAddr);
  // A stream socket for a handle returned by Accept; it takes the handle
  // over (and closes it at once when it can't be registered).
  static std::unique_ptr<TSocket> Accepted(TSocketBase* owner, int handle);
  // A socket over `handle`, already bound (and listening, for a stream
  // socket) by its caller, who keeps owning it: Release it before the
  // socket goes. Invalid when it can't be registered.
  static std::unique_ptr<TSocket> Adopt(TSocketBase* owner, TTransport transport, int handle);
  // A client socket to `host` (an IPv4 or IPv6 address text) and `port`: a stream
  // socket starts a non-blocking connect (completion sets Connected); a
  // datagram socket is bound to an ephemeral port and Connected at once.
  static std::unique_ptr<TSocket> Connect(TSocketBase* owner, TTransport transport,
                                          const std::string& host, int port);

  // Only the factories above create sockets (TKey is private).
  TSocket(const TKey&, TSocketBase* owner, TTransport transport);
  ~TSocket();
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  bool Valid() const { return Handle != -1; }
  bool Datagrams() const { return Transport == TTransport::Udp; }
  // Gives the handle up unclosed (for an adopted one); the socket is then
  // invalid.
  void Release() { Handle = -1; }

  // (Re)starts the one-shot time-out of this socket and clears TimerFired.
  void StartTimer(int seconds);
  // Sets TimerFired once the running time-out has expired; true when set.
  bool CheckTimer();
  // A pending connection's handle (its peer in `peer` when given), or -1
  // when none is pending or on error.
  int Accept(TAddress* peer = nullptr);
  // The addresses below as values; the ports in host order.
  TAddress Peer() const;
  TAddress From() const;
  int LocalPort() const;
  int FromPort() const;
  // From now on the bytes received must reach `bytesPerSecond` times the
  // seconds passed beyond `graceSeconds` (bytes still buffered count as
  // received now); ClearRateFloor ends it.
  void SetRateFloor(int graceSeconds, int bytesPerSecond);
  void ClearRateFloor() { rateFloor_ = false; }

  int LineRecv(const TLifetime* alive, int timeout, char* dest);
  // The same into a text (which holds the line with its line end).
  int LineRecv(const TLifetime* alive, int timeout, std::string& dest);
  // Copies up to `length` bytes: what is buffered or arrives within one
  // polling interval; 0 when nothing came, -1 on failure. A datagram socket
  // returns at most one datagram per call. Starts no timer.
  int BlockRecv(const TLifetime* alive, char* dest, int length);
  // Sends all `length` bytes (to PeerAddr for a datagram socket); returns
  // the count sent (less only when alive dropped) or -1.
  int BlockSend(const TLifetime* alive, const char* data, int length);
  // Sends the text followed by CR LF; the count sent or -1.
  int LineSend(const TLifetime* alive, std::string_view text);
  // LineSend that no alive flag ends, waiting at most `maxMs` in all for
  // room: for the answer that tells a peer its data was taken, which a stop
  // must not swallow (the peer would send the data again).
  int FinalLineSend(std::string_view text, int maxMs);

  // Waits at most `maxMs` for `events` (POLLIN, POLLOUT) on the socket, the
  // running time-out or the owner's wake-up; returns the events seen
  // (0 when none). Updates TimerFired.
  int Wait(short events, int maxMs);
  // Client stream socket: waits at most `maxMs` for the pending connect;
  // sets Connected (and LocalAddr) when it completed without error, stores
  // the error in LastError otherwise. Never sets a flag for a failed connect.
  void CheckConnect(int maxMs);

  // The handshake as server (a server context) or client, in at most
  // `timeout` seconds while alive; false with the reason in `error` (the
  // connection is then unusable).
  bool StartTls(const TLifetime* alive, const TTlsContext& context, int timeout,
                const TTlsPeer& peer, std::string& error);
  // Received bytes that wait to be read (in the buffer, or inside TLS).
  bool HasPending() const { return ReadPos < DataEnd || (tls_ && tls_->Pending()); }
  // Frees the receive buffer when it holds nothing unread (the next receive
  // makes a new one); false when it holds bytes, which it then keeps.
  bool ReleaseBuffer();
  bool HasBuffer() const { return buffer_ != nullptr; }
  // The connection's TLS session; none while it runs in clear.
  const TTlsSession* Tls() const { return tls_.get(); }

  // Flags: each goes from 0 to 1 only, except that StartTimer clears TimerFired.
  std::atomic<int> TimerFired{0};
  std::atomic<int> Connected{0};  // carries a connection
  std::atomic<int> Closed{0};     // the peer's orderly close was seen
  int Handle = -1;
  int ReadPos = 0;
  int DataEnd = 0;
  const TTransport Transport;
  std::atomic<int> LastError{0};
  // Seconds a send may wait for room without passing a byte before it fails
  // (a peer that reads nothing); 0 waits as long as the flag allows.
  int SendTimeout = 0;
  // Seconds LineRecv waits in all for one line, however the bytes trickle
  // in; 0 bounds only the gaps.
  int LineLimit = 0;
  sockaddr_storage LocalAddr{};
  sockaddr_storage PeerAddr{};
  TSocketBase* Owner = nullptr;
  // Datagram sockets: the sender of the last datagram received.
  sockaddr_storage FromAddr{};

 private:
  friend class TSocketBase;

  enum class TRecvResult { kData, kNothing, kFailed };
  // The receive buffer, made when missing.
  char* Buffer();
  TRecvResult RecvMore(const TLifetime* alive);
  TRecvResult TlsRecv(const TLifetime* alive);
  // One send, in clear or through TLS: the bytes passed, or -1 with errno
  // (EAGAIN when it has to wait, for the events put into `waitFor`).
  ssize_t SendSome(const char* data, size_t length, short& waitFor);
  // Sends `length` bytes while alive, until `deadline` when one is given;
  // the count sent (less only when alive dropped) or -1.
  int SendBytes(const TLifetime* alive, const char* data, int length,
                const std::chrono::steady_clock::time_point* deadline);
  // The wait of a send that could pass nothing: for `events`, at most one
  // polling interval and never beyond `deadline` or the send time-out
  // counted from `progress`. False when the send has to give up (LastError
  // is ETIMEDOUT when the time-out ended it).
  bool AwaitSend(const TLifetime* alive, short events,
                 std::chrono::steady_clock::time_point progress,
                 const std::chrono::steady_clock::time_point* deadline);
  // StartTimer for a receive, brought forward to the line's `limit` and to
  // when the rate floor is no longer kept.
  void StartRecvTimer(int timeout, std::chrono::steady_clock::time_point limit);
  void Fail(int error);
  void CloseHandle();

  // The owner had no room for the socket: it stays without a handle.
  bool noRoom_ = false;
  std::unique_ptr<char[]> buffer_;
  bool timerRunning_ = false;
  bool connectPending_ = false;
  bool broken_ = false;  // a receive failed with an error
  std::chrono::steady_clock::time_point deadline_{};
  long long received_ = 0;  // bytes received in all
  bool rateFloor_ = false;
  std::chrono::steady_clock::time_point floorStart_{};  // the end of the grace
  long long floorBase_ = 0;                             // received_ when the floor was set
  int floorRate_ = 0;
  std::string sendLine_;  // LineSend's text + CR LF, reused
  std::unique_ptr<TTlsSession> tls_;
  // Sends `text` + CR LF while alive, until `deadline` when one is given.
  int SendLine(const TLifetime* alive, std::string_view text,
               const std::chrono::steady_clock::time_point* deadline);
};

// Before the bind of an IPv6 socket to `bound`: "::" takes IPv4 peers as
// well, whatever the system's default; a single IPv6 address leaves the
// port of the IPv4 addresses to an IPv4 listener.
void SetV6Only(int handle, const TAddress& bound);
// Removes a final CR or LF, and then one more.
void ChopLineEnd(std::string& text);
void ChopLineEnd(char* text);

}  // namespace pelmar
