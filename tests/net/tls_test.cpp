// TLS on TSocket: contexts from files, handshakes in both roles over
// loopback, certificate checks, and the handshakes a hostile peer makes.
#include "net/tls.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <filesystem>
#include <future>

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
    std::string script = (std::filesystem::path(__FILE__).parent_path().parent_path() / "lib" /
                          "testca.py")
                             .string();
    ok = std::system(("python3 " + script + " " + dir.Path() + " mx mail.test").c_str()) == 0;
  }
  TTempDir dir;
  bool ok = false;
  std::string Chain() const { return dir / "mx.pem"; }
  std::string Key() const { return dir / "mx.key"; }
  std::string Ca() const { return dir / "ca.pem"; }
};

const TestCa& Ca() {
  static TestCa ca;
  return ca;
}

class TlsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Ca().ok);
    std::string error;
    server = TTlsContext::Server(Ca().Chain(), Ca().Key(), error);
    ASSERT_TRUE(server) << error;
    listener = TSocket::Listen(&base, 0, 0, "127.0.0.1");
    ASSERT_TRUE(listener->Valid());
  }
  int Port() const { return ntohs(listener->LocalAddr.sin_port); }
  std::unique_ptr<TSocket> AcceptOne() {
    int handle = -1;
    EXPECT_TRUE(test::Eventually([&] { return (handle = listener->Accept()) != -1; }));
    return TSocket::Accepted(&base, handle);
  }
  std::unique_ptr<TSocket> ConnectOne() {
    auto s = TSocket::Connect(&base, 0, "127.0.0.1", Port());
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

  std::atomic<int> alive{1};
  TSocketBase base;
  std::unique_ptr<TTlsContext> server;
  std::unique_ptr<TSocket> listener;
};

TEST_F(TlsPair, LinesPassBothWaysAfterTheHandshake) {
  auto client = ClientContext(Ca().Ca());
  auto served = std::async(std::launch::async, [&] {
    auto s = AcceptOne();
    std::string error, line;
    if (!s->StartTls(&alive, *server, 5, {}, error)) return "handshake: " + error;
    if (s->LineRecv(&alive, 5, line) <= 0) return std::string("no line");
    s->LineSend(&alive, "got " + line.substr(0, line.size() - 2));
    return std::string("ok");
  });
  auto c = ConnectOne();
  std::string error, line;
  ASSERT_TRUE(c->StartTls(&alive, *client, 5, {"mail.test", true}, error)) << error;
  EXPECT_TRUE(c->Tls()->Verified());
  EXPECT_NE(c->Tls()->Description().find("TLSv1."), std::string::npos);
  std::string big(40000, 'x');  // more than one TLS record
  ASSERT_EQ(c->LineSend(&alive, big), static_cast<int>(big.size()) + 2);
  EXPECT_EQ(c->LineRecv(&alive, 5, line), static_cast<int>(big.size()) + 6);
  EXPECT_EQ(line, "got " + big + "\r\n");
  EXPECT_EQ(served.get(), "ok");
}

TEST_F(TlsPair, ClientChecksCertificateOnlyWhenAskedTo) {
  struct Case {
    const char* label;
    bool withCa;
    TTlsPeer peer;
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
    EXPECT_EQ(served.get(), c.handshake);
  }
}

// What a peer sent in clear behind its STARTTLS is never read as sent under TLS.
TEST_F(TlsPair, BytesReceivedBeforeTheHandshakeAreDropped) {
  auto client = ClientContext(Ca().Ca());
  auto served = std::async(std::launch::async, [&] {
    auto s = AcceptOne();
    std::string error, first, next;
    s->LineRecv(&alive, 5, first);
    if (!s->StartTls(&alive, *server, 5, {}, error)) return "handshake: " + error;
    s->LineRecv(&alive, 5, next);
    return first + next;
  });
  auto c = ConnectOne();
  ASSERT_GT(c->BlockSend(&alive, "STARTTLS\r\nRCPT TO:<injected>\r\n", 30), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both lines in one buffer
  std::string error;
  ASSERT_TRUE(c->StartTls(&alive, *client, 5, {"mail.test", true}, error)) << error;
  c->LineSend(&alive, "QUIT");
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
    int peer = test::ConnectLoopback(Port());
    auto s = AcceptOne();
    if (!c.sent.empty()) test::SendAll(peer, c.sent);
    std::string error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s->StartTls(&alive, *server, 1, {}, error));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_FALSE(error.empty());
    if (*c.error != 0) {
      EXPECT_EQ(error, c.error);
    }
    std::string line;
    EXPECT_EQ(s->LineRecv(&alive, 1, line), TSocket::kRecvFailed);
    close(peer);
  }
}

TEST(TlsContext, UnusableFilesAreNamed) {
  ASSERT_TRUE(Ca().ok);
  TTempDir dir;
  std::string error;
  EXPECT_FALSE(TTlsContext::Server(dir / "none.pem", Ca().Key(), error));
  EXPECT_NE(error.find("none.pem"), std::string::npos) << error;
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
