// SMTP acceptance load over STARTTLS: SESSIONS threads, each sending its
// share of MESSAGES messages of SIZE bytes, one connection per message
// (greeting, EHLO, STARTTLS, handshake, EHLO, MAIL, RCPT, DATA, the
// message, QUIT), as a mail client submitting over TLS does. Prints the
// messages accepted (250 after the data), the failures and the rate.
//
//   bench_smtp_starttls HOST PORT SESSIONS MESSAGES SIZE RCPT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Filled in by main before the threads start and only read by them afterwards, so it needs no
// lock.
struct TLoad {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string rcpt;
  std::string message;
  // One context for all connections; each link makes its own session from it, and main frees it
  // after the join.
  SSL_CTX* ctx = nullptr;
};

// One reply (its last line) read from a plain descriptor or a TLS session.
class TLink {
 public:
  // The link owns the descriptor from here on and closes it, after freeing the TLS session that
  // uses it.
  explicit TLink(int fd) : fd_(fd) {}
  ~TLink() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(fd_);
  }
  // Once ssl_ is set, Send and Reply go through TLS. Plain bytes left in the buffer are dropped
  // first, or they would be read as replies from inside the TLS session.
  bool StartTls(SSL_CTX* ctx) {
    buffer_.clear();
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  bool Send(const std::string& text) {
    size_t done = 0;
    // Either kind of write may take only part of the text, so the rest is sent in further rounds.
    while (done < text.size()) {
      int n =
          ssl_ != nullptr
              ? SSL_write(ssl_, text.data() + done, static_cast<int>(text.size() - done))
              : static_cast<int>(send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The code of the next complete reply, 0 on failure.
  int Reply() {
    for (;;) {
      size_t lf;
      while ((lf = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, lf + 1);
        buffer_.erase(0, lf + 1);
        // A hyphen after the code marks a reply that goes on: of "250-SIZE" and "250 HELP" the
        // first line is skipped and the second gives 250.
        if (line.size() >= 4 && line[3] == '-') continue;
        return std::atoi(line.c_str());
      }
      char chunk[4096];
      int n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                              : static_cast<int>(recv(fd_, chunk, sizeof chunk, 0));
      // A close or an error gives 0, which matches none of the codes waited for.
      if (n <= 0) return 0;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool Command(const std::string& line, int want) { return Send(line + "\r\n") && Reply() == want; }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

// Stops at the first unexpected answer. A message counts as accepted only if QUIT is answered with
// 221 as well.
bool OneMessage(const TLoad& load) {
  int fd = socket(load.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Made before connecting, so that a failed connect closes the descriptor too.
  TLink link(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&load.address), load.length) != 0) return false;
  return link.Reply() == 220 && link.Command("EHLO client.bench.test", 250) &&
         link.Command("STARTTLS", 220) && link.StartTls(load.ctx) &&
         link.Command("EHLO client.bench.test", 250) &&
         link.Command("MAIL FROM:<sender@bench.test>", 250) &&
         link.Command("RCPT TO:<" + load.rcpt + ">", 250) && link.Command("DATA", 354) &&
         link.Send(load.message) && link.Reply() == 250 && link.Command("QUIT", 221);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s HOST PORT SESSIONS MESSAGES SIZE RCPT\n", argv[0]);
    return 2;
  }
  TLoad load;
  const auto port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  // Two views of the same storage; only the family whose text form parses is filled in.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&load.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&load.address);
  if (inet_pton(AF_INET, argv[1], &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = port;
    load.length = sizeof *v4;
  } else if (inet_pton(AF_INET6, argv[1], &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = port;
    load.length = sizeof *v6;
  } else {
    std::fprintf(stderr, "%s: no IPv4 or IPv6 address\n", argv[1]);
    return 2;
  }
  const int sessions = std::atoi(argv[3]);
  const int messages = std::atoi(argv[4]);
  const size_t size = static_cast<size_t>(std::atol(argv[5]));
  load.rcpt = argv[6];
  // These headers take 43 bytes, and body lines of 80 bytes follow while the total stays below
  // SIZE. For 1000 that makes 11 lines and 923 bytes, 926 with the final dot.
  load.message = "Subject: bench\r\nFrom: sender@bench.test\r\n\r\n";
  while (load.message.size() + 80 < size) load.message += std::string(78, 'x') + "\r\n";
  load.message += ".\r\n";
  load.ctx = SSL_CTX_new(TLS_client_method());
  // The server's certificate is not checked, so a self-signed one will do.
  SSL_CTX_set_verify(load.ctx, SSL_VERIFY_NONE, nullptr);

  // Threads draw message numbers from next until they run out, so a faster session sends more than
  // an even share.
  std::atomic<int> next{0}, accepted{0}, failed{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i)
    threads.emplace_back([&] {
      while (next.fetch_add(1) < messages) (OneMessage(load) ? accepted : failed)++;
    });
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("accepted=%d failed=%d seconds=%.3f rate=%.1f\n", accepted.load(), failed.load(),
              seconds, accepted.load() / seconds);
  SSL_CTX_free(load.ctx);
  return failed.load() == 0 ? 0 : 1;
}
