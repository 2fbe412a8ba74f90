// The shared server plumbing: a listener and its sessions are counted in the
// engine's running-server count exactly while they exist, a listener that
// can't start is left to the engine to count out, and a session greets with
// the peer named.
#include "mail/serversession.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "../net/nethelpers.h"
#include "enginetest.h"
#include "net/socketthreadbase.h"

namespace pelmar {
namespace {

// Greets with the peer, then ends at the first line it receives.
class TGreeter : public TServerSession {
 public:
  explicit TGreeter(TMail& mail)
      : TServerSession(mail, "TEST-SERVER", &TMailOption::Pop3ServerTimeOut,
                       &TMailOption::Pop3Resolve) {}
  bool Step() override {
    if (!greeted_) {
      greeted_ = true;
      return lines_.SendLine(Socket.get(), alive_,
                             ExpandTemplate("hello $h[$a]", GreetingValues("now")));
    }
    std::string line;
    lines_.RecvLine(Socket.get(), alive_, line);
    return false;
  }

 protected:
  std::unique_ptr<TServerSession> NewWorker() override { return std::make_unique<TGreeter>(mail_); }
  std::string BusyLine() const override { return "busy"; }

 private:
  bool greeted_ = false;
};

class ServerSession : public ::testing::Test {
 protected:
  ServerSession() : mail(engine.Start(&registry)) {}
  ~ServerSession() override {
    engine.life = 0;
    registry.Shutdown();
  }
  int Running() { return mail.RunningServers().load(); }

  TSocketThreadBase registry;
  test::TEngineFixture engine;
  TMail& mail;
};

TEST_F(ServerSession, ListenerThatCantStartIsLeftToTheEngine) {
  ++mail.RunningServers();  // as the engine does before a start
  // The reason the address can't be bound comes back with the refusal.
  EXPECT_EQ(TServerSession::Start(std::make_unique<TGreeter>(mail), "192.0.2.1", 0),
            std::error_code(EADDRNOTAVAIL, std::system_category()));
  EXPECT_EQ(Running(), 1);
  --mail.RunningServers();
}

TEST_F(ServerSession, ListenerAndSessionsAreCountedWhileTheyRun) {
  int port = test::UnusedPort();
  ++mail.RunningServers();
  ASSERT_FALSE(TServerSession::Start(std::make_unique<TGreeter>(mail), "127.0.0.1", port));
  int fd = test::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string greeting = "hello localhost[127.0.0.1]\r\n";
  EXPECT_EQ(test::ReadFor(fd, greeting.size()), greeting);
  EXPECT_EQ(Running(), 2);
  ASSERT_TRUE(test::SendAll(fd, "bye\r\n"));
  EXPECT_TRUE(test::Eventually([&] { return Running() == 1; }));
  close(fd);
  engine.life = 0;
  registry.Shutdown();
  EXPECT_EQ(Running(), 0);
}

TEST_F(ServerSession, PeerPastItsBoundHearsTheBusyLineAndIsClosed) {
  engine.Write("mail.conf", "ConnectionsPerHost=2\n");
  TMail& limited = engine.Start(&registry);
  int port = test::UnusedPort();
  ++limited.RunningServers();
  ASSERT_FALSE(TServerSession::Start(std::make_unique<TGreeter>(limited), "127.0.0.1", port));
  const std::string greeting = "hello localhost[127.0.0.1]\r\n";
  int first = test::ConnectLoopback(port), second = test::ConnectLoopback(port);
  EXPECT_EQ(test::ReadFor(first, greeting.size()), greeting);
  EXPECT_EQ(test::ReadFor(second, greeting.size()), greeting);
  for (int i = 0; i < 2; ++i) {
    int third = test::ConnectLoopback(port);
    EXPECT_EQ(test::ReadFor(third, 100), "busy\r\n");  // and the close
    close(third);
  }
  EXPECT_EQ(registry.SessionCount(), 2);
  // Logged once while the peer holds its bound.
  EXPECT_TRUE(engine.Logged("TEST-SERVER ERROR Too many connections from [127.0.0.1] (2)"));
  EXPECT_EQ(engine.screen.Ending("TEST-SERVER ERROR Too many connections from [127.0.0.1] (2)"), 1);
  ASSERT_TRUE(test::SendAll(first, "bye\r\n"));
  close(first);
  EXPECT_TRUE(test::Eventually([&] { return registry.SessionCount() == 1; }));
  int again = test::ConnectLoopback(port);
  EXPECT_EQ(test::ReadFor(again, greeting.size()), greeting);
  close(again);
  close(second);
}

}  // namespace
}  // namespace pelmar
