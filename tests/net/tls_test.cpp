// TLS on TSocket: contexts from files, handshakes in both roles over
// loopback, certificate checks, and the handshakes a hostile peer makes.
#include "net/tls.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "foundation/lifetime.h"
#include "foundation/tempdir.h"
#include "net/socket.h"
#include "net/socketbase.h"
#include "nethelpers.h"

namespace pelmar {
namespace {

using testing::TTempDir;

// A test CA with a certificate for mail.test (and 127.0.0.1).
struct TestCa {
  TestCa() {
    // The path goes from this source file up two directories and down into lib, so
    // tests/net/tls_test.cpp leads to tests/lib/testca.py. It comes from __FILE__, so the source
    // tree has to be present where the test runs.
    std::string script =
        (std::filesystem::path(__FILE__).parent_path().parent_path() / "lib" / "testca.py")
            .string();
    // The script gets the output directory, the file stem "mx" and the host name. Chain() and
    // Key() rely on that stem. Without python3, or with a script that fails, the status is not 0
    // and ok stays false, which SetUp reports.
    ok = std::system(("python3 " + script + " " + dir.Path() + " mx mail.test").c_str()) == 0;
  }
  TTempDir dir;
  bool ok = false;
  std::string Chain() const { return dir / "mx.pem"; }
  std::string Key() const { return dir / "mx.key"; }
  std::string Ca() const { return dir / "ca.pem"; }
};

// The function-local static runs the script once, on the first call, and every later test in the
// process shares the same files. They are deleted with the static at exit, so tests may read them
// but must not change them.
const TestCa& Ca() {
  static TestCa ca;
  return ca;
}

// Holds the server context and a plain TCP listener for one test. StartTls blocks until its side
// of the handshake ends, so the tests run the accepting side in std::async and the connecting side
// in the test's own thread.
class TlsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a missing
    // certificate, context or listener.
    ASSERT_TRUE(Ca().ok);
    std::string error;
    server = TTlsContext::Server(Ca().Chain(), Ca().Key(), error);
    ASSERT_TRUE(server) << error;
    // Port 0 lets the system pick a free port, and Port() reads back which one it was.
    listener = TSocket::Listen(&base, TTransport::Tcp, 0, "127.0.0.1");
    ASSERT_TRUE(listener->Valid());
  }
  int Port() const { return listener->LocalPort(); }
  // Accept gives -1 while no connection is waiting, so it is polled until a handle comes. The
  // check is an EXPECT because GoogleTest's ASSERT macros cannot be used in a function that
  // returns a value.
  std::unique_ptr<TSocket> AcceptOne() {
    int handle = -1;
    EXPECT_TRUE(test::Eventually([&] { return (handle = listener->Accept()) != -1; }));
    return TSocket::Accepted(&base, handle);
  }
  std::unique_ptr<TSocket> ConnectOne() {
    auto s = TSocket::Connect(&base, TTransport::Tcp, "127.0.0.1", Port());
    // Connect may return before the connection stands. CheckConnect is asked at most 50 times, so
    // a connection that never comes fails the check below instead of hanging the test.
    for (int i = 0; i < 50 && !s->Connected; ++i) s->CheckConnect(100);
    EXPECT_EQ(s->Connected, 1);
    return s;
  }
  std::unique_ptr<TTlsContext> ClientContext(const std::string& caFile) {
    std::string error;
    auto context = TTlsContext::Client(caFile, error);
    EXPECT_TRUE(context) << error;
    return context;
  }

  TLifetime alive;
  // The listener holds a pointer to this base, so base has to stay declared before it: members are
  // destroyed in reverse order and the listener goes first.
  TSocketBase base;
  std::unique_ptr<TTlsContext> server;
  std::unique_ptr<TSocket> listener;
};

TEST_F(TlsPair, LinesPassBothWaysAfterTheHandshake) {
  auto client = ClientContext(Ca().Ca());
  // The future is declared before the client socket on purpose. If an ASSERT returns early, the
  // socket is destroyed first, and only then does the future's destructor wait for the server
  // thread, which still uses this test's locals.
  auto served = std::async(std::launch::async, [&] {
    auto s = AcceptOne();
    std::string error, line;
    if (!s->StartTls(&alive, *server, 5, {}, error)) return "handshake: " + error;
    if (s->LineRecv(&alive, 5, line) <= 0) return std::string("no line");
    // LineRecv leaves the line end in the string and LineSend adds one, so the two bytes of CRLF
    // are cut off before the echo.
    s->LineSend(&alive, "got " + line.substr(0, line.size() - 2));
    return std::string("ok");
  });
  auto c = ConnectOne();
  std::string error, line;
  ASSERT_TRUE(c->StartTls(&alive, *client, 5, {"mail.test", true}, error)) << error;
  EXPECT_TRUE(c->Tls()->Verified());
  EXPECT_NE(c->Tls()->Description().find("TLSv1."), std::string::npos);
  std::string big(40000, 'x');  // more than one TLS record
  // The result counts the added CRLF: 40000 + 2 = 40002 bytes. A TLS record carries at most 16384
  // bytes of data, so the line needs at least three.
  ASSERT_EQ(c->LineSend(&alive, big), static_cast<int>(big.size()) + 2);
  // The reply is "got " (4) + 40000 + CRLF (2) = 40006 bytes, which also shows that the line was
  // put together again from several records.
  EXPECT_EQ(c->LineRecv(&alive, 5, line), static_cast<int>(big.size()) + 6);
  EXPECT_EQ(line, "got " + big + "\r\n");
  EXPECT_EQ(served.get(), "ok");
}

TEST_F(TlsPair, ClientChecksCertificateOnlyWhenAskedTo) {
  struct Case {
    const char* label;
    bool withCa;
    TTlsPeer peer;
    // The handshake result is expected on both sides. The verified field is compared only when the
    // handshake succeeds: with the wrong name and no checking, TLS comes up but Verified() has to
    // stay false.
    bool handshake;
    bool verified;
  } cases[] = {
      {"right name, known CA", true, {"mail.test", true}, true, true},
      {"address of the certificate", true, {"127.0.0.1", true}, true, true},
      {"wrong name refused", true, {"other.test", true}, false, false},
      {"unknown CA refused", false, {"mail.test", true}, false, false},
      {"wrong name, opportunistic", true, {"other.test", false}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = ClientContext(c.withCa ? Ca().Ca() : "");
    auto served = std::async(std::launch::async, [&] {
      auto s = AcceptOne();
      std::string error;
      return s->StartTls(&alive, *server, 5, {}, error);
    });
    auto socket = ConnectOne();
    std::string error;
    EXPECT_EQ(socket->StartTls(&alive, *client, 5, c.peer, error), c.handshake) << error;
    if (c.handshake) {
      EXPECT_EQ(socket->Tls()->Verified(), c.verified);
    } else {
      EXPECT_NE(error.find("certificate"), std::string::npos) << error;
    }
    socket.reset();  // a refusing client closes; the server side ends too
    // The server's handshake ends with the client's Finished message. A client that rejects the
    // certificate never sends it, so both sides have to report the same result.
    EXPECT_EQ(served.get(), c.handshake);
  }
}

// A TLS 1.2 client limited to `ciphers` against the server context.
TEST_F(TlsPair, ServerTakesOnlyForwardSecretAeadSuitesInItsOwnOrder) {
  // The two refused suites have forward secrecy but use CBC with a separate MAC, not AEAD. In the
  // last case the client prefers AES128 and the server still picks AES256, so the server's order
  // decides.
  struct Case {
    const char* ciphers;
    const char* chosen;  // null: the handshake fails
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"ECDHE-ECDSA-AES128-SHA", nullptr},
      {"ECDHE-ECDSA-AES256-SHA384", nullptr},
      {"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384",
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ciphers);
    auto client = ClientContext(Ca().Ca());
    // SSL_CTX_set_cipher_list has no effect on TLS 1.3 suites. Without this cap both sides would
    // agree on TLS 1.3 and the case's list would never be tried.
    SSL_CTX_set_max_proto_version(client->Handle(), TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_set_cipher_list(client->Handle(), c.ciphers), 1);
    auto served = std::async(std::launch::async, [&] {
      auto s = AcceptOne();
      std::string error;
      return s->StartTls(&alive, *server, 5, {}, error);
    });
    auto socket = ConnectOne();
    std::string error;
    const bool shaken = socket->StartTls(&alive, *client, 5, {"mail.test", true}, error);
    EXPECT_EQ(shaken, c.chosen != nullptr) << error;
    if (shaken) {
      // Position 0 means that the description has to begin with the version and the suite, not
      // just contain them.
      EXPECT_EQ(socket->Tls()->Description().find(std::string("TLSv1.2 ") + c.chosen), 0u);
    }
    socket.reset();
    EXPECT_EQ(served.get(), c.chosen != nullptr);
  }
}

// An exchanger that speaks only TLS 1.0 with an old suite still gets TLS
// when the client does not check its certificate.
TEST_F(TlsPair, OpportunisticClientReachesOldServers) {
  // These settings change the fixture's own context, which SetUp builds anew for each test, so
  // other tests don't see them.
  SSL_CTX_set_min_proto_version(server->Handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(server->Handle(), TLS1_VERSION);
  // OpenSSL can refuse TLS 1.0 above security level 0 because its signatures rest on SHA-1, so the
  // level is lowered together with the suite.
  ASSERT_EQ(SSL_CTX_set_cipher_list(server->Handle(), "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0"), 1);
  // Name and CA are right in both rounds and only the verify flag differs. The refusal when
  // verifying therefore comes from the old protocol, not from the certificate's name or issuer.
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verified" : "opportunistic");
    auto client = ClientContext(Ca().Ca());
    auto served = std::async(std::launch::async, [&] {
      auto s = AcceptOne();
      std::string error;
      return s->StartTls(&alive, *server, 5, {}, error);
    });
    auto socket = ConnectOne();
    std::string error;
    EXPECT_EQ(socket->StartTls(&alive, *client, 5, {"mail.test", verify}, error), !verify) << error;
    if (!verify) {
      // The space after "TLSv1" matters: "TLSv1.2" would not match.
      EXPECT_EQ(socket->Tls()->Description().find("TLSv1 ECDHE-ECDSA-AES128-SHA"), 0u);
    }
    socket.reset();
    EXPECT_EQ(served.get(), !verify);
  }
}

// What a peer sent in clear behind its STARTTLS is never read as sent under TLS.
TEST_F(TlsPair, BytesReceivedBeforeTheHandshakeAreDropped) {
  auto client = ClientContext(Ca().Ca());
  auto served = std::async(std::launch::async, [&] {
    auto s = AcceptOne();
    std::string error, first, next;
    // This takes the first line only. The second one has arrived with it and is still waiting in
    // the receive buffer when StartTls begins.
    s->LineRecv(&alive, 5, first);
    if (!s->StartTls(&alive, *server, 5, {}, error)) return "handshake: " + error;
    s->LineRecv(&alive, 5, next);
    return first + next;
  });
  auto c = ConnectOne();
  // The length is 10 bytes for "STARTTLS" with its CRLF plus 20 for the second line. Sending both
  // in one call makes them arrive together.
  ASSERT_GT(c->BlockSend(&alive, "STARTTLS\r\nRCPT TO:<injected>\r\n", 30), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both lines in one buffer
  std::string error;
  ASSERT_TRUE(c->StartTls(&alive, *client, 5, {"mail.test", true}, error)) << error;
  c->LineSend(&alive, "QUIT");
  // Had the clear text survived the handshake, the second LineRecv would have returned the RCPT
  // line instead of QUIT.
  EXPECT_EQ(served.get(), "STARTTLS\r\nQUIT\r\n");
}

TEST_F(TlsPair, HostilePeersEndTheHandshake) {
  struct Case {
    const char* label;
    std::string sent;  // in clear, then silence
    const char* error;
  } cases[] = {
      {"silence is bound by the time-out", "", "handshake timeout"},
      {"plain text to a TLS port", "EHLO client.test\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The peer is a bare descriptor without any TLS code, so the server side gets nothing it could
    // complete a handshake with.
    int peer = test::ConnectLoopback(Port());
    auto s = AcceptOne();
    if (!c.sent.empty()) test::SendAll(peer, c.sent);
    std::string error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s->StartTls(&alive, *server, 1, {}, error));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_FALSE(error.empty());
    // A case without an exact text asks only for some error message, since the wording for
    // malformed input comes from the TLS library.
    if (*c.error != 0) {
      EXPECT_EQ(error, c.error);
    }
    std::string line;
    // After a failed handshake the socket must not fall back to clear text. The expected result is
    // a failure, not a time-out and not the line that the peer sent.
    EXPECT_EQ(s->LineRecv(&alive, 1, line), TSocket::kRecvFailed);
    close(peer);
  }
}

// Thread CPU time used so far.
std::chrono::nanoseconds ThreadCpu() {
  // The clock counts the calling thread alone, so both readings of a difference have to be taken
  // in the thread that does the sending.
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A peer that stops reading fills the send buffer: the sender sleeps on the
// socket (little CPU) until the peer reads again or the send time-out ends
// the send, with LineSend and BlockSend alike.
TEST_F(TlsPair, StalledSendSleepsUntilThePeerReadsOrTheTimeout) {
  using namespace std::chrono_literals;
  struct Case {
    const char* label;
    bool line;                            // LineSend, else BlockSend
    std::chrono::milliseconds readAfter;  // 0: the peer never reads
  } cases[] = {
      {"block send, peer never reads", false, 0ms},
      {"line send, peer never reads", true, 0ms},
      {"block send, peer reads after a pause", false, 1500ms},
  };
  auto client = ClientContext(Ca().Ca());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A block is 16 << 20 = 16777216 bytes, meant to be far more than the socket buffers take, so
    // the send cannot finish before the peer reads.
    const std::string data(c.line ? 65000 : 16 << 20, 'd');
    struct Outcome {
      int sent;
      int error;
      std::chrono::steady_clock::duration spent;
      std::chrono::nanoseconds cpu;
    };
    auto served = std::async(std::launch::async, [&] {
      auto s = AcceptOne();
      std::string error;
      // -2 marks a failed handshake and keeps it apart from the -1 of a failed send.
      if (!s->StartTls(&alive, *server, 5, {}, error)) return Outcome{-2, 0, {}, {}};
      // The limit of 2 seconds gives the bounds checked below, at least 2 s and under 4 s. It is
      // also longer than the reading peer's pause of 1.5 s, so that send survives.
      s->SendTimeout = 2;
      auto cpu = ThreadCpu();
      auto start = std::chrono::steady_clock::now();
      // The start value 0 lets the line loop begin, and the first -1 ends it. At most 400 lines of
      // 65002 bytes are sent, about 26 MB, so the loop ends even if no send ever stalls.
      int sent = 0;
      // A line fits the socket buffers once; the second one has to wait.
      for (int i = 0; c.line && i < 400 && sent != -1; ++i) sent = s->LineSend(&alive, data);
      if (!c.line) sent = s->BlockSend(&alive, data.data(), static_cast<int>(data.size()));
      auto spent = std::chrono::steady_clock::now() - start;
      // LastError is copied out here because the socket is destroyed when the lambda returns.
      return Outcome{sent, s->LastError.load(), spent, ThreadCpu() - cpu};
    });
    auto socket = ConnectOne();
    std::string error;
    ASSERT_TRUE(socket->StartTls(&alive, *client, 5, {"mail.test", true}, error)) << error;
    size_t got = 0;
    if (c.readAfter > 0ms) {
      std::this_thread::sleep_for(c.readAfter);
      std::vector<char> buffer(65536);
      while (got < data.size()) {
        int n = socket->BlockRecv(&alive, buffer.data(), static_cast<int>(buffer.size()));
        // Only a negative result ends the reading. A 0 means another try, until all 16777216 bytes
        // are in.
        if (n < 0) break;
        got += static_cast<size_t>(n);
      }
    }
    // The client socket is still open here. Closing it before the sender has finished would end a
    // stalled send with a connection error instead of ETIMEDOUT.
    Outcome outcome = served.get();
    if (c.readAfter > 0ms) {
      EXPECT_EQ(outcome.sent, static_cast<int>(data.size()));
      EXPECT_EQ(got, data.size());
      EXPECT_GE(outcome.spent, c.readAfter);
    } else {
      EXPECT_EQ(outcome.sent, -1);
      EXPECT_EQ(outcome.error, ETIMEDOUT);
      EXPECT_GE(outcome.spent, 2s);
      EXPECT_LT(outcome.spent, 4s);
    }
    // Waiting is sleeping: the sender's thread used a small part of the time.
    EXPECT_LT(outcome.cpu * 5, outcome.spent) << "CPU ns " << outcome.cpu.count();
  }
}

// A TLS 1.3 server written directly on OpenSSL whose session ticket is
// larger than one record: it sends the ticket's first record, waits for
// `release`, then the rest, and returns the first line it receives. A
// client that read the first record is inside a handshake message; its
// next write has to read the rest first.
std::string SplitTicketServer(int listener, const std::string& chain, const std::string& key,
                              std::promise<void>& firstSent, std::future<void> release) {
  int fd = accept(listener, nullptr, nullptr);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        SSL_CTX_free);
  SSL_CTX_use_certificate_chain_file(ctx.get(), chain.c_str());
  SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM);
  // TLS 1.3 sends session tickets as messages of their own after the handshake, and this test
  // depends on such a message arriving in pieces.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // With one ticket, the bytes left over after the handshake belong to a single message.
  SSL_CTX_set_num_tickets(ctx.get(), 1);
  // Records of at most 512 bytes split the ticket: its 4000 bytes of padding alone need eight of
  // them.
  SSL_CTX_set_max_send_fragment(ctx.get(), 512);
  SSL_CTX_set_session_ticket_cb(
      ctx.get(),
      [](SSL* ssl, void*) {
        // The application data is stored in the session, and the session is packed into the
        // ticket, so the padding makes the ticket itself larger than 4000 bytes.
        const std::string padding(4000, 't');
        return SSL_SESSION_set1_ticket_appdata(SSL_get_session(ssl), padding.data(),
                                               padding.size());
      },
      nullptr, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  // With memory BIOs, OpenSSL never touches the socket. This function decides which bytes go out
  // and when, which is what allows it to hold back part of the ticket.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL object takes ownership of both BIOs, so they are not freed here and stay usable for as
  // long as ssl lives.
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_accept_state(ssl.get());
  auto pending = [&] {
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    // The bytes are copied before the reset because data points into the BIO's own memory.
    std::string bytes(data, static_cast<size_t>(n));
    (void)BIO_reset(out);
    return bytes;
  };
  // Moves one recv's worth of bytes from the socket to OpenSSL. False means that the peer closed,
  // the receive failed or the BIO did not take everything, and it ends the loops that call it.
  auto feed = [&] {
    char buffer[16384];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 && BIO_write(in, buffer, static_cast<int>(n)) == n;
  };
  std::string result = "no handshake";
  // Each round sends what OpenSSL has produced and then waits for the peer's answer. When the call
  // returns 1 the body no longer runs, so the ticket written by that last call is still unsent in
  // the out BIO.
  while (SSL_do_handshake(ssl.get()) != 1) {
    if (!test::SendAll(fd, pending()) || !feed()) break;
  }
  if (SSL_is_init_finished(ssl.get())) {
    const std::string ticket = pending();
    // A TLS record starts with a 5-byte header whose last two bytes are the length, high byte
    // first. With 02 and 11 in hex the length is 2 * 256 + 17 = 529 and the first record ends at
    // 534. The casts keep bytes above 127 from turning negative.
    const size_t first = ticket.size() > 5 ? 5 + (static_cast<unsigned char>(ticket[3]) << 8 |
                                                  static_cast<unsigned char>(ticket[4]))
                                           : ticket.size();
    test::SendAll(fd, ticket.substr(0, first));
    firstSent.set_value();
    release.wait();
    test::SendAll(fd, ticket.substr(first));
    char line[256];
    int n = 0;
    // SSL_read asks for more input until a whole record of data is there. Any other error, or a
    // closed connection, ends the loop with n at 0 or below.
    while ((n = SSL_read(ssl.get(), line, sizeof line)) <= 0 &&
           SSL_get_error(ssl.get(), n) == SSL_ERROR_WANT_READ && feed()) {
    }
    result = n > 0 ? std::string(line, static_cast<size_t>(n)) : "no line";
  }
  close(fd);
  return result;
}

// A write that TLS can only make after reading from the peer waits for the
// peer's bytes, asleep, instead of for room it already has.
TEST_F(TlsPair, WriteThatMustReadFirstSleepsUntilThePeerSends) {
  using namespace std::chrono_literals;
  int port = 0;
  int listenFd = test::ListenLoopback(port);
  std::promise<void> firstSent, release;
  // std::async copies or moves its arguments. std::ref makes the server thread set this test's own
  // promise, which cannot be copied.
  auto served = std::async(std::launch::async, SplitTicketServer, listenFd, Ca().Chain(),
                           Ca().Key(), std::ref(firstSent), release.get_future());
  auto client = ClientContext(Ca().Ca());
  auto s = TSocket::Connect(&base, TTransport::Tcp, "127.0.0.1", port);
  for (int i = 0; i < 50 && !s->Connected; ++i) s->CheckConnect(100);
  std::string error, line;
  ASSERT_TRUE(s->StartTls(&alive, *client, 5, {"mail.test", true}, error)) << error;
  firstSent.get_future().wait();
  // The ticket's first record holds no application data, so the receive times out. Its purpose is
  // to make the client take in that record and stop in the middle of the message.
  EXPECT_EQ(s->LineRecv(&alive, 1, line), TSocket::kRecvTimeout);
  std::thread releaser([&] {
    std::this_thread::sleep_for(1500ms);
    release.set_value();
  });
  auto cpu = ThreadCpu();
  // The clock starts after the releaser thread does, so the measured wait can be a little under
  // 1.5 s. The check below asks for 1 s.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s->LineSend(&alive, "hello"), 7);
  auto spent = std::chrono::steady_clock::now() - start;
  cpu = ThreadCpu() - cpu;
  // A std::thread destroyed while still joinable ends the program. Between its start and this join
  // there are only EXPECT checks, because an ASSERT could return early.
  releaser.join();
  EXPECT_EQ(served.get(), "hello\r\n");
  EXPECT_GE(spent, 1s);
  // Less than a fifth of the waiting time may be CPU time: for a wait of 1.5 s, under 0.3 s. A
  // loop that kept retrying the write would use nearly all of it.
  EXPECT_LT(cpu * 5, spent) << "CPU ns " << cpu.count();
  close(listenFd);
}

TEST(PlainLoginAllowed, LoopbackOrListedHostsOnly) {
  const std::vector<std::string> listed = {"relay.example", "192.0.2.7"};
  const struct {
    const char* name;
    const char* address;
    bool allowed;
  } cases[] = {
      {"relay.example", "198.51.100.1", true},
      {"RELAY.Example", "198.51.100.1", true},
      {"other.example", "192.0.2.7", true},
      {"other.example", "192.0.2.70", false},
      {"relay.example.evil", "203.0.113.1", false},
      {"", "", false},
      {"localhost", "127.0.0.1", true},
      {"any.example", "127.3.4.5", true},
      {"any.example", "128.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PlainLoginAllowed(listed, c.name, c.address), c.allowed)
        << c.name << " " << c.address;
  // With an empty list, the name and address that passed above are refused.
  EXPECT_FALSE(PlainLoginAllowed({}, "relay.example", "192.0.2.7"));
}

TEST(TlsContext, UnusableFilesAreNamed) {
  ASSERT_TRUE(Ca().ok);
  TTempDir dir;
  std::string error;
  // The same error string serves all the calls. Each check looks for a different file name, so a
  // message left over from the call before would not pass.
  EXPECT_FALSE(TTlsContext::Server(dir / "none.pem", Ca().Key(), error));
  EXPECT_NE(error.find("none.pem"), std::string::npos) << error;
  // The chain is good here, so the call gets as far as the key and has to name that file.
  EXPECT_FALSE(TTlsContext::Server(Ca().Chain(), dir / "none.key", error));
  EXPECT_NE(error.find("none.key"), std::string::npos) << error;
  // The CA's key does not belong to the server's certificate.
  EXPECT_FALSE(TTlsContext::Server(Ca().Chain(), Ca().dir / "ca.key", error));
  EXPECT_NE(error.find("ca.key"), std::string::npos) << error;
  EXPECT_FALSE(TTlsContext::Client(dir / "none-ca.pem", error));
  EXPECT_NE(error.find("none-ca.pem"), std::string::npos) << error;
  EXPECT_TRUE(TTlsContext::Client("", error));
}

}  // namespace
}  // namespace pelmar
