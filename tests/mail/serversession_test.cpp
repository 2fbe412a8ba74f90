// The shared server plumbing: a listener and its sessions are counted in the
// engine's running-server count exactly while they exist, a listener that
// can't start is left to the engine to count out, a session greets with
// the peer named, a reload's engines share the listening socket while the
// former one's sessions run on, and a stop tells open sessions.
#include "mail/serversession.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "../net/nethelpers.h"
#include "enginetest.h"
#include "mail/mailrun.h"
#include "net/socketthreadbase.h"

namespace pelmar {
namespace {

// Greets with the peer, then answers the first line it receives with the
// engine's server name and ends.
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
    if (lines_.RecvLine(Socket.get(), alive_, line))
      lines_.SendLine(Socket.get(), alive_, "served by " + mail_.Option().ServerName);
    return false;
  }

 protected:
  std::unique_ptr<TServerSession> NewWorker() override { return std::make_unique<TGreeter>(mail_); }
  std::string BusyLine() const override { return "busy"; }
  std::string StopLine() const override { return "stop"; }

 private:
  bool greeted_ = false;
};

class ServerSession : public ::testing::Test {
 protected:
  ServerSession() : mail(engine.Start(&registry)) {}
  ~ServerSession() override {
    engine.life.Stop();
    registry.Shutdown();
  }
  int Running() { return mail.RunningServers().Count(); }

  TSocketThreadBase registry;
  test::TEngineFixture engine;
  TMail& mail;
};

TEST_F(ServerSession, ListenerThatCantStartIsLeftToTheEngine) {
  mail.RunningServers().Add();  // as the engine does before a start
  // The reason the address can't be bound comes back with the refusal.
  EXPECT_EQ(TServerSession::Start(std::make_unique<TGreeter>(mail), "192.0.2.1", 0),
            std::error_code(EADDRNOTAVAIL, std::system_category()));
  EXPECT_EQ(Running(), 1);
  mail.RunningServers().Done();
}

TEST_F(ServerSession, ListenerAndSessionsAreCountedWhileTheyRun) {
  int port = test::UnusedPort();
  mail.RunningServers().Add();
  ASSERT_FALSE(TServerSession::Start(std::make_unique<TGreeter>(mail), "127.0.0.1", port));
  int fd = test::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string greeting = "hello localhost[127.0.0.1]\r\n";
  EXPECT_EQ(test::ReadFor(fd, greeting.size()), greeting);
  EXPECT_EQ(Running(), 2);
  ASSERT_TRUE(test::SendAll(fd, "bye\r\n"));
  EXPECT_TRUE(test::Eventually([&] { return Running() == 1; }));
  close(fd);
  engine.life.Stop();
  registry.Shutdown();
  EXPECT_EQ(Running(), 0);
}

TEST_F(ServerSession, PeerPastItsBoundHearsTheBusyLineAndIsClosed) {
  engine.Write("mail.conf", "ConnectionsPerHost=2\n");
  TMail& limited = engine.Start(&registry);
  int port = test::UnusedPort();
  limited.RunningServers().Add();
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

TEST_F(ServerSession, ReloadKeepsTheSocketAndTheFormerEnginesSessions) {
  TMailRun run;
  engine.Write("mail.conf", "ServerName=former.test\n");
  std::unique_ptr<TMail> former = engine.Make(&registry, &run);
  const int port = test::UnusedPort();
  former->RunningServers().Add();
  ASSERT_FALSE(TServerSession::Start(std::make_unique<TGreeter>(*former), "127.0.0.1", port));
  const std::string greeting = "hello localhost[127.0.0.1]\r\n";
  const int open = test::ConnectLoopback(port);
  EXPECT_EQ(test::ReadFor(open, greeting.size()), greeting);

  former->StopServing();
  EXPECT_EQ(former->Listening().Count(), 0);
  // Nobody accepts now; the connection waits in the kept socket.
  const int waiting = test::ConnectLoopback(port);
  ASSERT_GE(waiting, 0);
  engine.Write("mail.conf", "ServerName=next.test\n");
  std::unique_ptr<TMail> next = engine.Make(&registry, &run);
  next->RunningServers().Add();
  ASSERT_FALSE(TServerSession::Start(std::make_unique<TGreeter>(*next), "127.0.0.1", port));
  EXPECT_EQ(test::ReadFor(waiting, greeting.size()), greeting);

  // Each session is served on the settings of the engine it began with.
  for (auto [fd, name] : {std::pair{waiting, "next.test"}, std::pair{open, "former.test"}}) {
    const std::string served = std::string("served by ") + name + "\r\n";
    ASSERT_TRUE(test::SendAll(fd, "hi\r\n"));
    EXPECT_EQ(test::ReadFor(fd, served.size()), served);
    close(fd);
  }
  EXPECT_TRUE(test::Eventually([&] { return former->RunningServers().Count() == 0; }));
}

TEST_F(ServerSession, StopTellsAnOpenSessionWithoutAnErrorLine) {
  const int port = test::UnusedPort();
  mail.RunningServers().Add();
  ASSERT_FALSE(TServerSession::Start(std::make_unique<TGreeter>(mail), "127.0.0.1", port));
  const int fd = test::ConnectLoopback(port);
  const std::string greeting = "hello localhost[127.0.0.1]\r\n";
  EXPECT_EQ(test::ReadFor(fd, greeting.size()), greeting);
  engine.life.Stop();
  EXPECT_EQ(test::ReadFor(fd, 100), "stop\r\n");  // and the close
  close(fd);
  EXPECT_TRUE(test::Eventually([&] { return Running() == 0; }));
  EXPECT_FALSE(engine.Logged("TEST-SERVER ERROR"));
}

}  // namespace
}  // namespace pelmar
