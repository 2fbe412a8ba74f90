// One question to one name server, on the asking thread. See dnsclient.h.
#include "dns/dnsclient.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dns/dnspacket.h"
#include "foundation/log.h"
#include "net/address.h"
#include "net/socket.h"

namespace pelmar {

namespace {

// A datagram socket's descriptor, closed when it goes.
class TDatagramSocket {
 public:
  explicit TDatagramSocket(int handle) : handle_(handle) {}
  ~TDatagramSocket() {
    if (handle_ != -1) close(handle_);
  }
  TDatagramSocket(const TDatagramSocket&) = delete;
  TDatagramSocket& operator=(const TDatagramSocket&) = delete;
  int Get() const { return handle_; }

 private:
  int handle_;
};

int PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// Milliseconds until `deadline`, at most one polling interval, at least 0.
int PollMs(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return int(std::clamp<long long>(left.count(), 0, TDnsClient::kPollMs));
}

}  // namespace

TDnsClient::TDnsClient(const TLifetime* life, TOneLog& log, unsigned threadId)
    : Life(life), Log(log), ThreadId(threadId) {}

bool TDnsClient::TimedOut(TTime deadline) {
  if (std::chrono::steady_clock::now() < deadline) return false;
  Log.Write(TOneLog::kDebug, ThreadId, "DNS-CLIENT Connect TimeOut");
  return true;
}

bool TDnsClient::Ask(const TAddress& server, uint16_t qclass, uint16_t type,
                     const std::string& name, std::unique_ptr<TDnsPacket>& answer) {
  answer.reset();
  QueryLength =
      BuildQuery(RandomQueryId(), Recursion, name, type, qclass, Query, Edns, Dnssec && Edns);
  if (QueryLength == 0) return false;
  // Every thread that asks keeps one receive buffer for all its questions.
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer = std::make_unique<uint8_t[]>(kMaxDatagram + 2);
  const TTime start = std::chrono::steady_clock::now();
  const TTime deadline = start + TimeLimit;
  const int n =
      Tcp ? AskTcp(server, deadline, buffer.get()) : AskUdp(server, deadline, buffer.get());
  if (n <= 0) return false;
  auto packet = std::make_unique<TDnsPacket>(buffer.get() + (Tcp ? 2 : 0), n);
  if (!packet->Complete) {
    Log.Write(TOneLog::kError, ThreadId, "DNS-CLIENT Packet Error");
    return false;
  }
  RoundTrip = std::chrono::steady_clock::now() - start;
  answer = std::move(packet);
  return true;
}

int TDnsClient::AskUdp(const TAddress& server, TTime deadline, uint8_t* into) {
  const TDatagramSocket socket(
      ::socket(server.IsV6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.Get() == -1) return -1;
  sockaddr_storage to;
  const socklen_t length = server.ToSockaddr(Port, to);
  // Connected, the socket takes datagrams of the server alone, and a server
  // that does not listen says so at once instead of at the time limit.
  if (connect(socket.Get(), reinterpret_cast<const sockaddr*>(&to), length) != 0 ||
      send(socket.Get(), Query, size_t(QueryLength), MSG_NOSIGNAL) != QueryLength)
    return -1;
  while (Life->Alive()) {
    if (TimedOut(deadline)) return -1;
    pollfd ready{socket.Get(), POLLIN, 0};
    const int events = poll(&ready, 1, PollMs(deadline));
    if (events < 0 && errno != EINTR) return -1;
    if (events <= 0) continue;
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(socket.Get(), into, kMaxDatagram, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return -1;  // refused: nobody listens there
    }
    // Not ours: the wait goes on for the real answer.
    if (AcceptAnswer(Query, QueryLength, TAddress::FromSockaddr(from), PortOf(from), server, Port,
                     into, int(n)))
      return int(n);
  }
  return -1;
}

int TDnsClient::AskTcp(const TAddress& server, TTime deadline, uint8_t* into) {
  std::unique_ptr<TSocket> socket = TSocket::Connect(nullptr, TTransport::Tcp, server.Text(), Port);
  while (socket->Valid() && !socket->Connected && socket->LastError == 0 && Life->Alive()) {
    if (TimedOut(deadline)) return -1;
    socket->CheckConnect(PollMs(deadline));
  }
  if (!socket->Connected) return -1;
  // The message goes behind its two-byte length, in one send.
  uint8_t message[2 + kDnsQueryMax];
  message[0] = uint8_t(QueryLength >> 8);
  message[1] = uint8_t(QueryLength);
  std::memcpy(message + 2, Query, size_t(QueryLength));
  if (socket->BlockSend(Life, reinterpret_cast<const char*>(message), QueryLength + 2) !=
      QueryLength + 2)
    return -1;
  // The length first, then exactly that many bytes, as they trickle in.
  int received = 0;
  int want = 2;
  while (received < want) {
    if (TimedOut(deadline)) return -1;
    const int got =
        socket->BlockRecv(Life, reinterpret_cast<char*>(into) + received, want - received);
    if (got < 0 || (got == 0 && (socket->Closed || !Life->Alive()))) return -1;
    received += got;
    if (received == 2 && want == 2) want = 2 + (into[0] << 8 | into[1]);
  }
  const int n = want - 2;
  // The one connection to the server carries the answer or nothing.
  return AnswersQuery(Query, QueryLength, into + 2, n) ? n : -1;
}

}  // namespace pelmar
