// Line ping-pong over loopback: the line I/O and session workers against a
// plain blocking-socket echo written here as the reference.
//
//   1. One client, one session: both ends through LineSend / LineRecv,
//      against plain blocking send / recv at both ends. Median round trip
//      and round trips per second, and their ratio.
//   2. Many concurrent sessions, each doing a number of round trips with a
//      plain blocking client: total time and the server process's peak
//      memory, for the session workers and for a thread-per-connection
//      blocking echo server.
//
// Usage: bench_net_lines [round trips (20000)] [sessions (299)] [trips per session (1000)]
// Over the loopback address BENCH_ADDR (127.0.0.1 unless set; ::1 for IPv6).
// The registry holds 300 workers, the listener among them: 299 sessions fit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/lifetime.h"
#include "net/address.h"
#include "net/sessionline.h"
#include "net/socket.h"
#include "net/socketthread.h"
#include "net/socketthreadbase.h"

namespace pelmar {
namespace {

using Clock = std::chrono::steady_clock;
// Kept without a line end: the plain clients append CRLF themselves, which makes 44 bytes on the
// wire, the size main prints.
const std::string kPing = "PING 0123456789 abcdefghijklmnopqrstuvwxyz";

// The session worker under test: echoes every line until the peer leaves.
class EchoSession : public TSocketThread {
 public:
  EchoSession(TSocketThreadBase* owner, TLifetime* life)
      : TSocketThread(owner), life_(life), lines_("BENCH-SERVER", nullptr, 60) {}
  // The new worker gets the same owner and lifetime, so one Stop concerns listener and sessions
  // alike, but line state of its own.
  std::unique_ptr<TSocketThread> NewSession() override {
    return std::make_unique<EchoSession>(Owner, life_);
  }
  void Cleanup() override {}
  // One call is one echoed line. A failed receive skips the send, and either failure makes the
  // step false.
  bool Step() override {
    return lines_.RecvLine(Socket.get(), life_, line_) &&
           lines_.SendLine(Socket.get(), life_, line_);
  }
  bool KeepListening() override { return life_->Alive(); }

 private:
  // Borrowed: the lifetime must outlive the workers. Both users therefore declare it before the
  // TSocketThreadBase, which is then destroyed first.
  TLifetime* life_;
  TSessionLine lines_;
  std::string line_;
};

// --- plain blocking sockets for the reference and the load clients ---

const TAddress& BenchAddress() {
  // Parsed once, on the first call; later calls return the same object. Text that does not parse
  // ends the program with status 2.
  static const TAddress address = [] {
    const char* text = std::getenv("BENCH_ADDR");
    std::optional<TAddress> parsed = TAddress::Parse(text != nullptr ? text : "127.0.0.1");
    if (!parsed) {
      std::fprintf(stderr, "BENCH_ADDR is no address\n");
      std::exit(2);
    }
    return *parsed;
  }();
  return address;
}

int PlainSocket() {
  return socket(BenchAddress().IsV6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Binds to port 0, so the kernel picks a free port, and reads the chosen one back in host byte
// order. The socket already listens on return, so a client may connect before anyone accepts.
int PlainListen(int& port) {
  int fd = PlainSocket();
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage sa{};
  const socklen_t length = BenchAddress().ToSockaddr(0, sa);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0 || listen(fd, SOMAXCONN) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The port lies at the same place in both families' addresses.
  port = ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
  return fd;
}

int PlainConnect(int port) {
  int fd = PlainSocket();
  int one = 1;
  // Without this, a small write could be held back until earlier data is acknowledged, and the
  // benchmark would time that wait.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage sa{};
  const socklen_t length = BenchAddress().ToSockaddr(port, sa);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// A blocking line reader over one descriptor.
class PlainLines {
 public:
  // The descriptor is only borrowed; whoever opened or accepted it closes it.
  explicit PlainLines(int fd) : fd_(fd) {}
  // Hands out one line with its LF, so that an echo returns the same bytes. What follows the LF
  // stays in pending_ for the next call: after receiving "ab\ncd" the line is "ab\n" and "cd"
  // waits.
  bool Read(std::string& line) {
    for (;;) {
      size_t lf = pending_.find('\n');
      if (lf != std::string::npos) {
        line.assign(pending_, 0, lf + 1);
        pending_.erase(0, lf + 1);
        return true;
      }
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // 0 is the peer's close and -1 an error; both end the reading, and an unfinished line is not
      // handed out.
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  bool Write(const std::string& data) {
    // Only a send that takes the whole text counts as success. MSG_NOSIGNAL turns a departed peer
    // into an error return instead of a SIGPIPE that would end the process.
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

 private:
  int fd_;
  std::string pending_;
};

// Takes over the accepted descriptor and closes it once the client has left or a write fails.
void PlainEchoConnection(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  PlainLines lines(fd);
  std::string line;
  while (lines.Read(line) && lines.Write(line)) {
  }
  close(fd);
}

// Thread-per-connection blocking echo; accepts `connections` and returns
// after all of them have ended.
void PlainEchoServer(int listenFd, int connections) {
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept ends the accepting early, but the connections already running are still
    // joined below.
    if (fd == -1) break;
    threads.emplace_back(PlainEchoConnection, fd);
  }
  for (auto& t : threads) t.join();
}

// Reads the status file word by word; the number after "VmHWM:" is the peak resident size of the
// calling process. Gives -1 when the entry is not found.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

// Takes a copy, so sorting leaves the caller's order alone. With an even count it gives the upper
// middle value: index 10000 of 20000. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct PingPong {
  double medianUs;
  double perSecond;
};

// Runs 1000 untimed trips first, then times each trip singly for the median and the whole loop for
// the rate. A few slow trips thus lower the rate but hardly move the median.
PingPong Measure(int trips, const std::function<void()>& trip) {
  for (int i = 0; i < 1000; ++i) trip();  // warm-up
  std::vector<double> us;
  us.reserve(trips);
  auto start = Clock::now();
  for (int i = 0; i < trips; ++i) {
    auto t0 = Clock::now();
    trip();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return {Median(us), trips / secs};
}

PingPong PingPongPelmar(int trips) {
  TLifetime life;
  TSocketThreadBase base;
  auto listener = std::make_unique<EchoSession>(&base, &life);
  if (!listener->StartListen(TTransport::Tcp, 0, BenchAddress().Text())) std::exit(1);
  int port = listener->Socket->LocalPort();
  // The port had to be read before this, since the pointer is empty afterwards. The running
  // listener is no longer this function's to delete.
  listener.release();

  // The connection may still be in progress on return, hence the loop that checks until it stands.
  auto client = TSocket::Connect(&base, TTransport::Tcp, BenchAddress().Text(), port);
  while (!client->Connected) client->CheckConnect(100);
  std::string line;
  PingPong r = Measure(trips, [&] {
    if (client->LineSend(&life, kPing) < 0 || client->LineRecv(&life, 60, line) <= 0) std::exit(1);
  });
  // The client was made on base, so it goes before base does; the lifetime is stopped while base
  // still exists.
  client.reset();
  life.Stop();
  return r;
}

PingPong PingPongPlain(int trips) {
  int port = 0;
  int listenFd = PlainListen(port);
  std::thread server(PlainEchoServer, listenFd, 1);
  int fd = PlainConnect(port);
  PlainLines lines(fd);
  const std::string ping = kPing + "\r\n";
  std::string line;
  PingPong r = Measure(trips, [&] {
    if (!lines.Write(ping) || !lines.Read(line)) std::exit(1);
  });
  // Must come before the join: the echo thread ends only when its recv sees this close, and the
  // join would otherwise wait forever.
  close(fd);
  server.join();
  close(listenFd);
  return r;
}

struct Load {
  double seconds;
  long peakKiB;
};

// Runs the server in a child process (so its peak memory is its own) and
// `sessions` concurrent plain clients here.
Load ConcurrentLoad(bool pelmar, int sessions, int trips) {
  // toParent carries the port and later the peak memory; toChild carries one byte that says the
  // load is over.
  int toParent[2], toChild[2];
  if (pipe(toParent) != 0 || pipe(toChild) != 0) std::exit(1);
  pid_t child = fork();
  if (child == 0) {
    // Each side closes the ends it does not use, so a read returns end of file if the other
    // process dies instead of blocking for good.
    close(toParent[0]);
    close(toChild[1]);
    int port = 0;
    long peak = 0;
    if (pelmar) {
      TLifetime life;
      auto base = std::make_unique<TSocketThreadBase>();
      auto listener = std::make_unique<EchoSession>(base.get(), &life);
      if (!listener->StartListen(TTransport::Tcp, 0, BenchAddress().Text())) _exit(1);
      port = listener->Socket->LocalPort();
      listener.release();
      // Sent only once the listener is up, so the parent can connect as soon as it has read the
      // port.
      write(toParent[1], &port, sizeof port);
      char done;
      read(toChild[0], &done, 1);
      // Read after the load but before the workers are stopped, so the shutdown does not count.
      peak = PeakKiB();
      life.Stop();
      base.reset();
    } else {
      int listenFd = PlainListen(port);
      write(toParent[1], &port, sizeof port);
      PlainEchoServer(listenFd, sessions);
      char done;
      read(toChild[0], &done, 1);
      peak = PeakKiB();
    }
    write(toParent[1], &peak, sizeof peak);
    // Unlike exit, this does not flush the output buffers inherited from the parent, whose text
    // would then appear twice.
    _exit(0);
  }
  close(toParent[1]);
  close(toChild[0]);
  int port = 0;
  read(toParent[0], &port, sizeof port);

  std::vector<int> fds;
  // All connections are made before the clock starts, so connecting is not timed.
  for (int i = 0; i < sessions; ++i) fds.push_back(PlainConnect(port));
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  const std::string ping = kPing + "\r\n";
  for (int fd : fds) {
    // The descriptor is captured by value because the loop variable changes; the rest is shared by
    // reference and outlives the threads, which are joined below.
    clients.emplace_back([&, fd] {
      PlainLines lines(fd);
      std::string line;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < trips; ++i)
        if (!lines.Write(ping) || !lines.Read(line)) std::exit(1);
    });
  }
  // Taken before the clients are let go, so no round trip falls outside the measured time.
  auto start = Clock::now();
  go = true;
  for (auto& t : clients) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Closing comes before the byte and the read of the peak: the plain server joins its connection
  // threads before it reports.
  for (int fd : fds) close(fd);
  write(toChild[1], "x", 1);
  long peak = 0;
  read(toParent[0], &peak, sizeof peak);
  waitpid(child, nullptr, 0);
  close(toParent[0]);
  close(toChild[1]);
  return {secs, peak};
}

}  // namespace
}  // namespace pelmar

int main(int argc, char** argv) {
  using namespace pelmar;
  int trips = argc > 1 ? std::atoi(argv[1]) : 20000;
  int sessions = argc > 2 ? std::atoi(argv[2]) : 299;
  int perSession = argc > 3 ? std::atoi(argv[3]) : 1000;

  PingPong plain = PingPongPlain(trips);
  PingPong mine = PingPongPelmar(trips);
  std::printf("ping-pong, 1 client, %d round trips of a %zu-byte line\n", trips, kPing.size() + 2);
  std::printf("  plain echo : median %.1f us, %.0f round trips/s\n", plain.medianUs,
              plain.perSecond);
  std::printf("  pelmar     : median %.1f us, %.0f round trips/s\n", mine.medianUs, mine.perSecond);
  // Both ratios grow as pelmar gets slower, so the rates are divided the other way round: medians
  // of 30 against 20 us give x1.50, rates of 40000 against 50000 give x1.25.
  std::printf(
      "  ratio      : median x%.2f, throughput x%.2f of the plain echo (target: within 2x)\n",
      mine.medianUs / plain.medianUs, plain.perSecond / mine.perSecond);

  Load plainLoad = ConcurrentLoad(false, sessions, perSession);
  Load mineLoad = ConcurrentLoad(true, sessions, perSession);
  std::printf("%d concurrent sessions x %d round trips\n", sessions, perSession);
  std::printf("  plain echo : %.2f s, server peak %ld KiB\n", plainLoad.seconds, plainLoad.peakKiB);
  std::printf("  pelmar     : %.2f s, server peak %ld KiB\n", mineLoad.seconds, mineLoad.peakKiB);
  std::printf("  ratio      : time x%.2f, peak memory x%.2f of the plain echo\n",
              mineLoad.seconds / plainLoad.seconds,
              static_cast<double>(mineLoad.peakKiB) / plainLoad.peakKiB);
  return 0;
}
