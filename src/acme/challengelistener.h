// The listener of a challenge answer (http-01, tls-alpn-01): open only while
// the answers are published, on every address of the port, and bounded so
// that nobody can hold it: at most four connections at once, each handled
// on a thread of its own with five seconds for the whole exchange.
//
//   Open(port, handle, error): listens (IPv6 with IPv4 beside it, or IPv4
//     alone where the system has no IPv6) and calls `handle(fd)` for each
//     connection on its handler thread; the descriptor is closed after it.
//     False, with the system's reason, when the port can't be had.
//   Close(): stops listening, cuts the connections being handled and waits
//     for their threads. Also at destruction.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pelmar {

class TChallengeListener {
 public:
  using THandle = std::function<void(int fd)>;
  static constexpr int kSeconds = 5;

  TChallengeListener() = default;
  ~TChallengeListener();
  TChallengeListener(const TChallengeListener&) = delete;
  TChallengeListener& operator=(const TChallengeListener&) = delete;

  bool Open(int port, THandle handle, std::string& error);
  void Close();
  bool IsOpen() const { return listenFd_ >= 0; }

 private:
  struct THandler {
    std::thread Thread;
    int Fd;
    std::atomic<bool> Done{false};
  };
  void AcceptLoop();
  void Reap(bool all);

  THandle handle_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::thread acceptor_;
  std::mutex lock_;
  std::list<std::unique_ptr<THandler>> handlers_;
};

// Whether nothing listens on the TCP port of every address (the listener
// could be opened now).
bool PortFree(int port);

}  // namespace pelmar
