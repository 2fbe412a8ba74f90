// The session line wrappers: what they hand over and what they log.
#include "net/sessionline.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "foundation/lifetime.h"
#include "net/socket.h"
#include "net/socketbase.h"
#include "nethelpers.h"

namespace pelmar {
namespace {

class SessionLine : public ::testing::Test {
 protected:
  void SetUp() override {
    listener = TSocket::Listen(&base, TTransport::Tcp, 0, "127.0.0.1");
    peer = test::ConnectLoopback(listener->LocalPort());
    int handle = -1;
    ASSERT_TRUE(test::Eventually([&] { return (handle = listener->Accept()) != -1; }));
    server = TSocket::Accepted(&base, handle);
  }
  void TearDown() override { close(peer); }

  TLifetime alive;
  // Declared before the sockets that were given its address: members are destroyed in reverse
  // order, so it outlives them.
  TSocketBase base;
  std::unique_ptr<TSocket> listener, server;
  int peer = -1;
};

TEST_F(SessionLine, TracesLinesAtLevelFour) {
  test::MemoryLog log(&alive, 4);
  TSessionLine lines("POP3-SERVER", &log.channel, 5);
  ASSERT_TRUE(test::SendAll(peer, "USER bob\r\nPASS secret\n"));
  std::string line;
  ASSERT_TRUE(lines.RecvLine(server.get(), &alive, line));
  EXPECT_EQ(line, "USER bob");
  // The callback supplies only the text for the log; the caller still gets the real line, here
  // with its LF, which RecvLine above removed.
  ASSERT_TRUE(lines.RecvRawLine(server.get(), &alive, line,
                                [](std::string_view) { return std::string("PASS ****"); }));
  EXPECT_EQ(line, "PASS secret\n");
  ASSERT_TRUE(lines.SendLine(server.get(), &alive, "+OK"));
  ASSERT_TRUE(lines.SendLine(server.get(), &alive, "PASS secret", "PASS ****"));
  // 18 bytes are 5 for "+OK" and 13 for "PASS secret", each with CR LF. The mask never reaches the
  // wire.
  EXPECT_EQ(test::ReadFor(peer, 18), "+OK\r\nPASS secret\r\n");
  // One trace for each of the four calls, so no extra line shows the unmasked password.
  EXPECT_EQ(log.screen.Lines().size(), 4u);
  EXPECT_EQ(log.screen.Ending("POP3-SERVER < USER bob"), 1);
  EXPECT_EQ(log.screen.Ending("POP3-SERVER < PASS ****"), 1);
  EXPECT_EQ(log.screen.Ending("POP3-SERVER > +OK"), 1);
  EXPECT_EQ(log.screen.Ending("POP3-SERVER > PASS ****"), 1);
}

// A multi-line reply goes out whole, each of its lines traced.
TEST_F(SessionLine, LinesGoOutTogetherAndAreTracedOneByOne) {
  test::MemoryLog log(&alive, 4);
  TSessionLine lines("SMTP-SERVER", &log.channel, 5);
  ASSERT_TRUE(
      lines.SendLines(server.get(), &alive, {"250-mx Helo", "250-PIPELINING", "250 8BITMIME"}));
  EXPECT_EQ(test::ReadFor(peer, 43), "250-mx Helo\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
  EXPECT_EQ(log.screen.Lines().size(), 3u);
  EXPECT_EQ(log.screen.Ending("SMTP-SERVER > 250-PIPELINING"), 1);
  EXPECT_EQ(log.screen.Ending("SMTP-SERVER > 250 8BITMIME"), 1);
}

TEST_F(SessionLine, TraceIsCutTo1023Characters) {
  test::MemoryLog log(&alive, 4);
  TSessionLine lines("SMTP-SERVER", &log.channel, 5);
  std::string text(3000, 'z');
  ASSERT_TRUE(lines.SendLine(server.get(), &alive, text));
  EXPECT_EQ(test::ReadFor(peer, 3002), text + "\r\n");  // the wire gets all of it
  // The limit covers the prefix too: "SMTP-SERVER > " takes 14 characters, which leaves 1009 for
  // the text.
  std::string want = "SMTP-SERVER > " + std::string(1023 - 14, 'z');
  ASSERT_EQ(log.screen.Ending(want), 1);
  EXPECT_EQ(log.screen.Ending(want + "z"), 0);
}

TEST_F(SessionLine, NoTraceBelowLevelFourButErrors) {
  test::MemoryLog log(&alive, 3);
  TSessionLine lines("SMTP-CLIENT", &log.channel, 1);
  ASSERT_TRUE(test::SendAll(peer, "220 hi\r\n"));
  std::string line;
  ASSERT_TRUE(lines.RecvLine(server.get(), &alive, line));
  ASSERT_TRUE(lines.SendLine(server.get(), &alive, "EHLO me"));
  EXPECT_FALSE(lines.RecvLine(server.get(), &alive, line));  // silent peer: time-out
  close(peer);
  peer = -1;
  EXPECT_FALSE(lines.RecvLine(server.get(), &alive, line));
  std::vector<std::string> got = log.screen.Lines();
  // The successful receive and send left nothing, so both lines come from the failed receives.
  // Only the silent peer's line ends in "( timeout )"; the closed peer's ends at "LineRecv".
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(log.screen.Ending("SMTP-CLIENT ERROR LineRecv ( timeout )"), 1);
  EXPECT_EQ(log.screen.Ending("SMTP-CLIENT ERROR LineRecv"), 1);
}

}  // namespace
}  // namespace pelmar
