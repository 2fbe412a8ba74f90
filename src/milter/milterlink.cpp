// The socket to a mail filter.
#include "milter/milterlink.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "foundation/lifetime.h"

namespace pelmar {
namespace {

// Connects to a filter over TCP or a unix socket and moves bytes through a non-blocking
// descriptor. Send and Receive try the system call first and turn to Wait only when it can't go on
// at once. Wait polls in short slices, looking at the alive flag and the deadline before each one.
// OpenMilterSocket uses the same Wait for a connect still under way, and failures inside the link
// leave their reason in error_ for Error().
constexpr int kPollMs = 100;

class TMilterSocket : public TMilterLink {
 public:
  TMilterSocket(int fd, TLifetime* alive) : fd_(fd), alive_(alive) {}
  ~TMilterSocket() override { ::close(fd_); }

  bool Send(std::string_view bytes, TDeadline deadline) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
      // would by default end the whole process.
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<size_t>(sent));
        continue;
      }
      if (sent < 0 && errno != EAGAIN && errno != EINTR) return Fail(std::strerror(errno));
      if (!Wait(POLLOUT, deadline)) return false;
    }
    return true;
  }

  bool Receive(milter::TPacket& packet, TDeadline deadline) override {
    char buffer[16384];
    // The reader is asked before the socket, because one recv may have brought several packets;
    // waiting for new bytes first could time out with an answer already buffered.
    while (!reader_.Next(packet)) {
      if (reader_.Broken()) return Fail("a packet of a length out of bounds");
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got > 0) {
        reader_.Feed(std::string_view(buffer, static_cast<size_t>(got)));
        continue;
      }
      if (got == 0) return Fail("the filter closed the connection");
      if (errno != EAGAIN && errno != EINTR) return Fail(std::strerror(errno));
      if (!Wait(POLLIN, deadline)) return false;
    }
    return true;
  }

  std::string Error() const override { return error_; }

  // Waits for `events` until the deadline, looking at the alive flag at
  // least every kPollMs.
  bool Wait(short events, TDeadline deadline) {
    for (;;) {
      if (alive_ != nullptr && !alive_->Alive()) return Fail("the server stops");
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      // The time left is cut to whole milliseconds, so less than one counts as none.
      if (left <= 0) return Fail("no answer in time");
      pollfd p{fd_, events, 0};
      // With 250 ms left the polls last at most 100, 100 and about 50 ms.
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kPollMs)));
      // An error or hang-up also makes poll return above 0; the caller's next system call then
      // meets the actual cause.
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return Fail(std::strerror(errno));
    }
  }

  bool Fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

 private:
  int fd_;
  TLifetime* alive_;
  milter::TPacketReader reader_;
  std::string error_;
};

// The address of the filter's socket; false for a path too long to name.
bool SocketAddress(const TMilterAddress& endpoint, sockaddr_storage& address, socklen_t& length) {
  std::memset(&address, 0, sizeof address);
  if (endpoint.Unix) {
    auto* un = reinterpret_cast<sockaddr_un*>(&address);
    // A path as long as sun_path is refused too, as the copy below takes size() + 1 bytes to
    // include the closing NUL.
    if (endpoint.Path.size() >= sizeof un->sun_path) return false;
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, endpoint.Path.c_str(), endpoint.Path.size() + 1);
    length = sizeof(sockaddr_un);
    return true;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET6, endpoint.Host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(endpoint.Port));
    length = sizeof(sockaddr_in6);
    return true;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&address);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(endpoint.Port));
  length = sizeof(sockaddr_in);
  return inet_pton(AF_INET, endpoint.Host.c_str(), &in->sin_addr) == 1;
}

}  // namespace

std::unique_ptr<TMilterLink> OpenMilterSocket(const TMilterAddress& endpoint,
                                              TMilterLink::TDeadline deadline, TLifetime* alive,
                                              std::string& error) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!SocketAddress(endpoint, address, length)) {
    error = "the socket's name is too long";
    return nullptr;
  }
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  // From here the link owns the descriptor, so each early return below closes it through the
  // destructor.
  auto link = std::make_unique<TMilterSocket>(fd, alive);
  if (!endpoint.Unix) {
    // Each command is a small packet that waits for its answer.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return link;
  if (errno != EINPROGRESS && errno != EAGAIN) {
    error = std::strerror(errno);
    return nullptr;
  }
  if (!link->Wait(POLLOUT, deadline)) {
    error = link->Error();
    return nullptr;
  }
  // POLLOUT tells only that the connect has ended, not that it worked; a refused connection shows
  // up in SO_ERROR.
  int soError = 0;
  socklen_t soLength = sizeof soError;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLength);
  if (soError != 0) {
    error = std::strerror(soError);
    return nullptr;
  }
  return link;
}

}  // namespace pelmar
