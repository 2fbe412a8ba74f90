// A bounded listener for challenge answers.
#include "acme/challengelistener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelmar {

namespace {

// Counts the entries of handlers_, finished ones included until Reap removes them. A connection
// beyond the fourth is closed unanswered, not queued.
constexpr size_t kHandlers = 4;

int Listen(int port, std::string& error) {
  // A failed IPv6 socket is taken as a system without IPv6, and the rest goes on with IPv4 alone.
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool v6 = fd >= 0;
  if (!v6) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = strerror(errno);
    return -1;
  }
  const int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound;
  if (v6) {
    // With V6ONLY off, the one IPv6 socket also takes IPv4 clients, so a single descriptor is
    // enough to poll.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_any;
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || listen(fd, 16) != 0) {
    // The text is built before close(), which may overwrite errno.
    error = "port " + std::to_string(port) + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TChallengeListener::~TChallengeListener() { Close(); }

bool TChallengeListener::Open(int port, THandle handle, std::string& error) {
  // Later answers find the listener open and return here; their `handle` is dropped and the first
  // one stays in use.
  if (IsOpen()) return true;
  listenFd_ = Listen(port, error);
  if (listenFd_ < 0) return false;
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  handle_ = std::move(handle);
  try {
    acceptor_ = std::thread([this] { AcceptLoop(); });
  } catch (const std::system_error& e) {
    error = e.what();
    Close();
    return false;
  }
  return true;
}

// The order matters: the accept thread is woken and joined first, so no handler can be added while
// Reap(true) empties the list, and the descriptors it polls are closed only after it has ended. A
// second call finds nothing left to do.
void TChallengeListener::Close() {
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  Reap(true);
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

void TChallengeListener::Reap(bool all) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = handlers_.begin(); it != handlers_.end();) {
    THandler& handler = **it;
    // Shutting the socket down ends a recv or send the handler is blocked in, so the join below
    // needn't wait for its time limit.
    if (all && !handler.Done) shutdown(handler.Fd, SHUT_RDWR);
    if (all || handler.Done) {
      handler.Thread.join();
      close(handler.Fd);
      it = handlers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TChallengeListener::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // The one-second limit lets Reap run even when nobody connects. After EINTR both revents are
    // still zero, so the loop simply goes round again.
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    Reap(false);
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> guard(lock_);
    if (handlers_.size() >= kHandlers) {
      close(fd);
      continue;
    }
    const timeval limit{kSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto handler = std::make_unique<THandler>();
    handler->Fd = fd;
    THandler* raw = handler.get();
    try {
      // Done is set last, so a join after it returns almost at once. `raw` stays valid because
      // Reap erases an entry only after joining its thread.
      handler->Thread = std::thread([this, raw] {
        handle_(raw->Fd);
        raw->Done = true;
      });
      handlers_.push_back(std::move(handler));
    } catch (const std::system_error&) {
      close(fd);
    }
  }
}

// Tests by really listening for a moment, so any failure of Listen counts as not free, and the
// result holds only for that instant.
bool PortFree(int port) {
  std::string error;
  const int fd = Listen(port, error);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace pelmar
