// Helpers of the network tests: plain blocking loopback peers written with
// the system calls (so the code under test never talks to itself only),
// counters of descriptors and threads, and a log channel whose lines are
// kept in memory.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "foundation/logscreen.h"

namespace pelmar::test {

// A blocking TCP client socket connected to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A blocking socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1
// on an ephemeral port, which goes into `port`.
inline int BindLoopback(int type, int& port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// A blocking listening TCP socket on 127.0.0.1 with an ephemeral port.
inline int ListenLoopback(int& port) {
  int fd = BindLoopback(SOCK_STREAM, port);
  listen(fd, 16);
  return fd;
}

// A port on 127.0.0.1 of which nothing of `type` is bound.
inline int UnusedPort(int type = SOCK_STREAM) {
  int port = 0;
  close(BindLoopback(type, port));
  return port;
}

// A port on 127.0.0.1 that is free for TCP and UDP alike, for a server that
// listens on both (a UDP-free port may be some client's TCP port).
inline int UnusedPortForBoth() {
  for (;;) {
    int port = 0;
    const int udp = BindLoopback(SOCK_DGRAM, port);
    const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(tcp);
    close(udp);
    if (free) return port;
  }
}

inline bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `want` bytes came, the peer closed, or `ms` passed.
inline std::string ReadFor(int fd, size_t want, int ms = 5000) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  while (got.size() < want) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// True when the peer closed (orderly or by reset) within `ms` without data.
inline bool ClosedWithoutData(int fd, int ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char c;
  return recv(fd, &c, 1, 0) <= 0;
}

// Closes with a reset instead of an orderly close.
inline void ResetClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

inline int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}
inline int OpenDescriptors() { return CountEntries("/proc/self/fd"); }
inline int Threads() { return CountEntries("/proc/self/task"); }

// Waits (bounded) until `done` holds; the result of the last look.
template <class F>
bool Eventually(F done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Log lines as shown on a screen.
using MemoryScreen = pelmar::testing::TKeptScreen;

// A channel at `level` whose files go to a fresh temporary directory.
struct MemoryLog {
  explicit MemoryLog(TLifetime* life, int level = 4)
      : dir(MakeDir()), log(life, &screen, 1 << 30), channel(&log, dir + "/net", level, 0) {}
  ~MemoryLog() {
    unlink((dir + "/net.log").c_str());
    rmdir(dir.c_str());
  }
  static std::string MakeDir() {
    char tmpl[] = "/tmp/pelmar-net-XXXXXX";
    return mkdtemp(tmpl);
  }
  std::string dir;
  MemoryScreen screen;
  TLog log;
  TOneLog channel;
};

}  // namespace pelmar::test
