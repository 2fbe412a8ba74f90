// The DNS listeners' sockets; see dnssockets.h.
#include "dns/dnssockets.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <utility>

#include "net/address.h"
#include "net/socket.h"

namespace pelmar {

TDnsSockets::~TDnsSockets() {
  for (const TKept& k : kept_) close(k.Handle);
}

void TDnsSockets::BeginRound() {
  std::lock_guard hold(lock_);
  for (TKept& k : kept_) k.Used = false;
}

int TDnsSockets::Get(const std::string& address, int port, TTransport transport, int index) {
  const bool udp = transport == TTransport::Udp;
  std::lock_guard hold(lock_);
  for (TKept& k : kept_)
    if (k.Address == address && k.Port == port && k.Transport == transport && k.Index == index) {
      k.Used = true;
      return k.Handle;
    }
  // The first UDP socket of an address must find the port free: a port
  // shared through SO_REUSEPORT would let another program take a share of
  // the queries without a word.
  if (udp && index == 0) {
    const int probe = Bind(address, port, transport, false);
    if (probe == -1) return -1;
    close(probe);
  }
  const int handle = Bind(address, port, transport, udp);
  if (handle != -1) kept_.push_back({address, port, transport, index, handle, true});
  return handle;
}

bool TDnsSockets::Spread(int handle, int shares) {
  // A random number modulo the shares: the index of the socket in the
  // address's group (sockets join it in the order they are bound).
  sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, uint32_t(SKF_AD_OFF + SKF_AD_RANDOM)},
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, uint32_t(shares)},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return shares > 0 &&
         setsockopt(handle, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

void TDnsSockets::EndRound() {
  std::lock_guard hold(lock_);
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->Used) {
      ++it;
      continue;
    }
    const int handle = it->Handle;
    std::erase_if(parked_, [handle](const TDnsParked& q) { return q.Handle == handle; });
    close(handle);
    it = kept_.erase(it);
  }
}

bool TDnsSockets::Park(TDnsParked question) {
  std::lock_guard hold(lock_);
  if (parked_.size() >= kMaxParked) return false;
  parked_.push_back(std::move(question));
  return true;
}

std::vector<TDnsParked> TDnsSockets::TakeParked() {
  std::lock_guard hold(lock_);
  return std::exchange(parked_, {});
}

int TDnsSockets::Bind(const std::string& address, int port, TTransport transport, bool share) {
  const bool udp = transport == TTransport::Udp;
  // As every listener takes it.
  const std::optional<TAddress> ip = ParseBindAddress(address);
  if (!ip) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  const int handle = socket(ip->IsV6() ? AF_INET6 : AF_INET,
                            (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (handle == -1) return -1;
  SetV6Only(handle, *ip);
  int one = 1;
  // TCP: a restarted server binds while old connections linger. UDP:
  // several receiving threads, each on a socket of its own.
  if (!udp) setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (share) setsockopt(handle, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (udp) {
    // Room for a burst of questions while the receiving thread is busy: a
    // full buffer drops the next datagram, whoever sent it. Beyond the
    // system's maximum only with the right to.
    int bytes = kReceiveBuffer;
    if (setsockopt(handle, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
      setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  sockaddr_storage sa;
  const socklen_t length = ip->ToSockaddr(port, sa);
  if (bind(handle, reinterpret_cast<sockaddr*>(&sa), length) != 0 ||
      (!udp && listen(handle, SOMAXCONN) != 0)) {
    const int error = errno;
    close(handle);
    errno = error;
    return -1;
  }
  return handle;
}

}  // namespace pelmar
