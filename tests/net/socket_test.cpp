// TSocket line and block I/O against plain blocking peers on loopback.
#include "net/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <thread>

#include "foundation/lifetime.h"
#include "net/socketbase.h"
#include "nethelpers.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using test::ReadFor;
using test::SendAll;

// One accepted TSocket (`server`) with a plain blocking peer (`peer`).
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    listener = TSocket::Listen(&base, TTransport::Tcp, 0, "127.0.0.1");
    ASSERT_TRUE(listener->Valid());
    Pair();
  }
  // A new peer and its accepted socket.
  void Pair() {
    if (peer != -1) close(peer);
    peer = test::ConnectLoopback(listener->LocalPort());
    ASSERT_NE(peer, -1);
    int handle = -1;
    ASSERT_TRUE(test::Eventually([&] {
      handle = listener->Accept();
      return handle != -1;
    }));
    server = TSocket::Accepted(&base, handle);
    ASSERT_TRUE(server->Valid());
    ASSERT_EQ(server->Connected, 1);
  }
  void TearDown() override {
    if (peer != -1) close(peer);
  }

  TLifetime alive;
  // Must outlive the sockets, which hold on to it; members are destroyed in reverse order of
  // declaration.
  TSocketBase base;
  std::unique_ptr<TSocket> listener;
  std::unique_ptr<TSocket> server;
  // -1 means no open peer. A test that closes the peer itself sets this, so that TearDown does not
  // close a descriptor number that may have been reused.
  int peer = -1;
};

TEST_F(SocketPair, LinesKeepTheirEnds) {
  ASSERT_TRUE(SendAll(peer, "\nabc\r\nx\ny\r\r\n"));
  std::string line;
  EXPECT_EQ(server->LineRecv(&alive, 5, line), 1);
  EXPECT_EQ(line, "");
  // The count includes the line end: three letters and CR LF make 5.
  EXPECT_EQ(server->LineRecv(&alive, 5, line), 5);
  EXPECT_EQ(line, "abc\r\n");
  ChopLineEnd(line);
  EXPECT_EQ(line, "abc");
  EXPECT_EQ(server->LineRecv(&alive, 5, line), 2);
  EXPECT_EQ(line, "x\n");
  char dest[TSocket::kLineBufferSize];
  // The overload for a char array ends its text with NUL. Only LF ends a line, so both CRs stay in
  // the text and the count is 4.
  EXPECT_EQ(server->LineRecv(&alive, 5, dest), 4);
  EXPECT_STREQ(dest, "y\r\r\n");
}

TEST_F(SocketPair, LengthLimit) {
  struct Case {
    size_t chars;
    const char* end;
    int want;
  };
  // 65,533 characters and a LF still form a line; 65,534 without a LF don't.
  const Case cases[] = {{65533, "\n", 65534},
                        {65534, "", TSocket::kRecvTooLong},
                        {65534, "\n", TSocket::kRecvTooLong},
                        {100000, "", TSocket::kRecvTooLong}};
  for (const auto& c : cases) {
    Pair();
    std::string sent(c.chars, 'a');
    sent[0] = 'b';
    sent += c.end;
    std::thread writer([&] { SendAll(peer, sent); });
    std::string line;
    EXPECT_EQ(server->LineRecv(&alive, 5, line), c.want) << c.chars;
    if (c.want == TSocket::kRecvTooLong) EXPECT_EQ(line, sent.substr(0, 65534)) << c.chars;
    else EXPECT_EQ(line, sent) << c.chars;
    server.reset();  // unblocks a writer still sending
    writer.join();
  }
}

TEST_F(SocketPair, SilentPeerTimesOut) {
  std::string line;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server->LineRecv(&alive, 1, line), TSocket::kRecvTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  // The flag records that the wait ended by time, besides the result code.
  EXPECT_EQ(server->TimerFired, 1);
}

TEST_F(SocketPair, TricklingPeerNeverTimesOut) {
  // One byte every 400 ms for longer than twice the 1-second time-out.
  std::thread writer([&] {
    // Seven letters take 2.8 seconds in all, but each gap is only 0.4 seconds: the time-out counts
    // from the last arrival, not from the start of the line.
    for (char c : std::string("trickle")) {
      std::this_thread::sleep_for(400ms);
      SendAll(peer, std::string(1, c));
    }
    SendAll(peer, "\n");
  });
  std::string line;
  EXPECT_EQ(server->LineRecv(&alive, 1, line), 8);
  EXPECT_EQ(line, "trickle\n");
  writer.join();
}

TEST_F(SocketPair, LineLimitEndsATrickledLine) {
  // The gaps stay inside the 1-second time-out; the whole line does not
  // come within the 1-second line limit.
  server->LineLimit = 1;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 8 && !done; ++i) {
      std::this_thread::sleep_for(300ms);
      SendAll(peer, "t");
    }
  });
  std::string line;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server->LineRecv(&alive, 1, line), TSocket::kRecvTimeout);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);
  // The writer can trickle for 2.4 seconds, so an end before 1.8 seconds comes from the line limit
  // and not from silence after the last byte.
  EXPECT_LT(took, 1800ms);
  done = true;
  writer.join();
  // Each line is bounded on its own: one that comes whole in time is taken.
  Pair();
  // The limit belongs to the socket, and Pair has made a new one.
  server->LineLimit = 1;
  // Three waits of 400 ms add up to 1.2 seconds, more than the limit, so this passes only if the
  // clock starts again for each line.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(SendAll(peer, "next\r\n"));
    EXPECT_EQ(server->LineRecv(&alive, 1, line), 6);
  }
}

TEST_F(SocketPair, RateFloorAfterItsGrace) {
  // 100 bytes a second after a 1-second grace: a peer sending 50 bytes a
  // second falls behind within about two seconds; one sending 400 does not.
  struct {
    int bytesPerTick;  // every 100 ms
    bool kept;
  } cases[] = {{5, false}, {40, true}};
  for (const auto& c : cases) {
    Pair();
    server->SetRateFloor(1, 100);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 0; i < 30 && !done; ++i) {
        std::this_thread::sleep_for(100ms);
        // The two bytes taken off make room for CR LF, so a tick sends exactly bytesPerTick: 5
        // gives three letters and the line end, 50 bytes a second.
        SendAll(peer, std::string(c.bytesPerTick - 2, 'x') + "\r\n");
      }
    });
    std::string line;
    bool timedOut = false;
    auto start = std::chrono::steady_clock::now();
    // Shorter than the writer's 3 seconds, so the fast peer is still sending for the whole time it
    // is measured.
    while (std::chrono::steady_clock::now() - start < 2500ms) {
      // With a line every 100 ms the 5-second time-out cannot run out, so a kRecvTimeout here
      // comes from the rate floor.
      int r = server->LineRecv(&alive, 5, line);
      if (r == TSocket::kRecvTimeout) {
        timedOut = true;
        break;
      }
      ASSERT_GT(r, 0);
    }
    EXPECT_EQ(timedOut, !c.kept) << c.bytesPerTick;
    done = true;
    writer.join();
    server->ClearRateFloor();
  }
}

TEST_F(SocketPair, PartialLineAtCloseIsHandedOverOnce) {
  ASSERT_TRUE(SendAll(peer, "one\npart"));
  close(peer);
  peer = -1;
  std::string line;
  EXPECT_EQ(server->LineRecv(&alive, 5, line), 4);
  EXPECT_EQ(line, "one\n");
  EXPECT_EQ(server->LineRecv(&alive, 5, line), 5);
  EXPECT_EQ(line, "part");
  // An orderly close sets Closed. The unfinished text was handed over by the call before, and each
  // further call fails instead of repeating it.
  EXPECT_EQ(server->Closed, 1);
  EXPECT_EQ(server->LineRecv(&alive, 5, line), TSocket::kRecvFailed);
  EXPECT_EQ(server->LineRecv(&alive, 5, line), TSocket::kRecvFailed);
}

TEST_F(SocketPair, ResetEndsTheLine) {
  ASSERT_TRUE(SendAll(peer, "par"));
  // Lets "par" reach the server before the reset, which may discard data not yet read.
  std::this_thread::sleep_for(50ms);
  test::ResetClose(peer);
  peer = -1;
  std::string line;
  int r = server->LineRecv(&alive, 5, line);
  // What was read before the reset may still come as a partial line.
  if (r > 0) {
    EXPECT_EQ(line, "par");
    r = server->LineRecv(&alive, 5, line);
  }
  EXPECT_EQ(r, TSocket::kRecvFailed);
  // Closed marks an orderly end only; a reset is reported by the failed receive and leaves it at
  // 0.
  EXPECT_EQ(server->Closed, 0);
}

TEST_F(SocketPair, ClearedFlagEndsAWaitingReceive) {
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    alive.Stop();
  });
  std::string line;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server->LineRecv(&alive, 60, line), TSocket::kRecvFailed);
  // Seen within one polling interval (generous bound for loaded machines).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms + 5 * 100ms);
  stopper.join();
  EXPECT_EQ(server->LineSend(&alive, "x"), -1);
  EXPECT_EQ(server->BlockSend(&alive, "x", 1), 0);
}

TEST_F(SocketPair, WakeEndsAWaitAtOnce) {
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    alive.Stop();
    base.Wake();
  });
  char buf[4];
  EXPECT_EQ(server->BlockRecv(&alive, buf, 4), 0);
  stopper.join();
}

TEST_F(SocketPair, LineSendArrivesWhole) {
  std::string text(2000, 'x');
  // A running alphabet exposes a lost or swapped piece, which a text of equal letters would hide.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(server->LineSend(&alive, text), 2002);
  EXPECT_EQ(ReadFor(peer, 2002), text + "\r\n");
}

TEST_F(SocketPair, SendsWaitForASlowReader) {
  // Far more than the socket buffers hold: the sends must wait for room.
  std::string block(8 << 20, 'b');
  std::string line(60000, 'l');
  std::string got;
  std::thread reader([&] {
    // The late start lets the 8 MiB block fill the socket buffers, so the sender has to wait and
    // then go on where it stopped.
    std::this_thread::sleep_for(300ms);
    got = ReadFor(peer, block.size() + line.size() + 2, 30000);
  });
  EXPECT_EQ(server->BlockSend(&alive, block.data(), static_cast<int>(block.size())),
            static_cast<int>(block.size()));
  EXPECT_EQ(server->LineSend(&alive, line), 60002);
  reader.join();
  EXPECT_EQ(got, block + line + "\r\n");
}

TEST_F(SocketPair, FinalLineSendIgnoresTheFlagButNotTheTime) {
  alive.Stop();
  EXPECT_EQ(server->LineSend(&alive, "dropped"), -1);
  EXPECT_EQ(server->FinalLineSend("250 OK", 1000), 8);
  EXPECT_EQ(ReadFor(peer, 8), "250 OK\r\n");
  // A peer that reads nothing: the send gives up at its time limit.
  std::string block(8 << 20, 'b');
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server->FinalLineSend(block, 300), -1);
  auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_GE(spent, 300ms);
  EXPECT_LT(spent, 2s);
}

// A peer that reads nothing must not hold a session for ever: with a send
// time-out, a send that makes no progress for that long fails.
TEST_F(SocketPair, SendToAPeerThatNeverReadsTimesOut) {
  server->SendTimeout = 1;
  std::string block(8 << 20, 'b');
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server->BlockSend(&alive, block.data(), static_cast<int>(block.size())), -1);
  // The time-out is stored as an error code, which tells a stalled peer from a broken connection.
  EXPECT_EQ(server->LastError, ETIMEDOUT);
  auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_GE(spent, 1s);
  EXPECT_LT(spent, 5s);
  EXPECT_EQ(server->LineSend(&alive, std::string(60000, 'l')), -1);
}

TEST_F(SocketPair, SendToAClosedPeerFails) {
  test::ResetClose(peer);
  peer = -1;
  // Gives the reset time to arrive; before that the kernel could still accept the data and the
  // send would succeed.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server->LineSend(&alive, "hello"), -1);
  EXPECT_NE(server->LastError, 0);
}

TEST_F(SocketPair, BlockRecvCopiesExactLengths) {
  // The explicit length is needed because the data begins with a NUL, at which a plain C string
  // would end.
  ASSERT_TRUE(SendAll(peer, std::string("\x00\x05hel", 5)));
  char buf[16];
  EXPECT_EQ(server->BlockRecv(&alive, buf, 2), 2);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 5);
  std::thread writer([&] {
    std::this_thread::sleep_for(30ms);
    SendAll(peer, "lo!");
  });
  // Buffered bytes first, then what arrives within the polling interval.
  int got = server->BlockRecv(&alive, buf, 5);
  writer.join();
  // The first call may return just the buffered "hel" if "lo!" came too late for its interval; the
  // second then fetches the missing two bytes.
  if (got == 3) got += server->BlockRecv(&alive, buf + 3, 2);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(server->DataEnd - server->ReadPos, 1);  // the "!" is left
  EXPECT_EQ(server->BlockRecv(&alive, buf, 1), 1);
  // Taking the last buffered byte sets both positions back to 0, so the next read can use the
  // whole buffer.
  EXPECT_EQ(server->ReadPos, 0);
  EXPECT_EQ(server->DataEnd, 0);
  EXPECT_EQ(server->BlockRecv(&alive, buf, 4), 0);  // nothing came
  close(peer);
  peer = -1;
  // A closed connection gives -1, unlike the 0 for nothing yet, so a caller can stop asking. A
  // request for zero bytes still returns 0.
  EXPECT_EQ(server->BlockRecv(&alive, buf, 4), -1);
  EXPECT_EQ(server->BlockRecv(&alive, buf, 0), 0);
}

TEST(Socket, ListenAddresses) {
  TSocketBase base;
  auto any = TSocket::Listen(&base, TTransport::Tcp, 0, "INADDR_ANY");
  ASSERT_TRUE(any->Valid());
  EXPECT_EQ(TAddress::FromSockaddr(any->LocalAddr), TAddress::Any(TFamily::kV4));
  auto udp = TSocket::Listen(&base, TTransport::Udp, 0, "INADDR_ANY");
  EXPECT_TRUE(udp->Valid());
  // Only the exact text means every address; anything else must be an address here.
  for (const char* bad : {"inaddr_any", "192.0.2.1", "nonsense"}) {
    auto s = TSocket::Listen(&base, TTransport::Tcp, 0, bad);
    EXPECT_FALSE(s->Valid()) << bad;
    EXPECT_NE(s->LastError, 0) << bad;
  }
  auto taken = TSocket::Listen(&base, TTransport::Tcp, any->LocalPort(), "127.0.0.1");
  EXPECT_FALSE(taken->Valid());
  EXPECT_EQ(taken->LastError, EADDRINUSE);
}

// Accepts the one connection pending on `listener` and gives its peer.
TAddress AcceptedPeer(TSocket& listener) {
  TAddress peer;
  int handle = -1;
  EXPECT_TRUE(test::Eventually([&] { return (handle = listener.Accept(&peer)) != -1; }));
  if (handle != -1) close(handle);
  return peer;
}

TEST(Socket, IPv6AndDualStack) {
  TSocketBase base;
  auto v6 = TSocket::Listen(&base, TTransport::Tcp, 0, "::1");
  if (!v6->Valid() && v6->LastError == EADDRNOTAVAIL) GTEST_SKIP() << "no ::1 here";
  ASSERT_TRUE(v6->Valid());
  // A single IPv6 address leaves the port's IPv4 addresses free.
  auto v4 = TSocket::Listen(&base, TTransport::Tcp, v6->LocalPort(), "127.0.0.1");
  EXPECT_TRUE(v4->Valid());
  auto client = TSocket::Connect(&base, TTransport::Tcp, "::1", v6->LocalPort());
  ASSERT_TRUE(client->Valid());
  EXPECT_EQ(AcceptedPeer(*v6).Text(), "::1");
  EXPECT_EQ(client->Peer().Text(), "::1");
  // "::" takes both families; an IPv4 peer is the IPv4 address itself.
  auto both = TSocket::Listen(&base, TTransport::Tcp, 0, "::");
  ASSERT_TRUE(both->Valid());
  const int fd = test::ConnectLoopback(both->LocalPort());
  ASSERT_NE(fd, -1);
  TAddress peer = AcceptedPeer(*both);
  EXPECT_TRUE(peer.IsV4());
  EXPECT_EQ(peer.Text(), "127.0.0.1");
  close(fd);
  auto six = TSocket::Connect(&base, TTransport::Tcp, "::1", both->LocalPort());
  EXPECT_EQ(AcceptedPeer(*both).Text(), "::1");
  for (const char* bad : {"::1%lo", "[::1]", "::g"})
    EXPECT_FALSE(TSocket::Listen(&base, TTransport::Tcp, 0, bad)->Valid()) << bad;
}

TEST(Socket, DatagramsOverIPv6) {
  TLifetime alive;
  TSocketBase base;
  auto server = TSocket::Listen(&base, TTransport::Udp, 0, "::1");
  if (!server->Valid() && server->LastError == EADDRNOTAVAIL) GTEST_SKIP() << "no ::1 here";
  ASSERT_TRUE(server->Valid());
  auto client = TSocket::Connect(&base, TTransport::Udp, "::1", server->LocalPort());
  ASSERT_TRUE(client->Valid());
  EXPECT_EQ(client->BlockSend(&alive, "ping", 4), 4);
  char buf[100];
  int n = 0;
  ASSERT_TRUE(test::Eventually([&] { return (n = server->BlockRecv(&alive, buf, 100)) != 0; }));
  EXPECT_EQ(std::string(buf, n), "ping");
  EXPECT_EQ(server->From().Text(), "::1");
  EXPECT_EQ(server->FromPort(), client->LocalPort());
}

TEST(Socket, DatagramsOnePerReceive) {
  TLifetime alive;
  TSocketBase base;
  auto server = TSocket::Listen(&base, TTransport::Udp, 0, "127.0.0.1");
  ASSERT_TRUE(server->Valid());
  auto client = TSocket::Connect(&base, TTransport::Udp, "127.0.0.1", server->LocalPort());
  ASSERT_TRUE(client->Valid());
  EXPECT_EQ(client->Connected, 1);
  EXPECT_EQ(client->BlockSend(&alive, "first", 5), 5);
  EXPECT_EQ(client->BlockSend(&alive, "second", 6), 6);
  char buf[100];
  int n = 0;
  ASSERT_TRUE(test::Eventually([&] { return (n = server->BlockRecv(&alive, buf, 100)) != 0; }));
  EXPECT_EQ(std::string(buf, n), "first");
  EXPECT_EQ(server->FromPort(), client->LocalPort());
  EXPECT_EQ(server->From().Text(), "127.0.0.1");
  ASSERT_TRUE(test::Eventually([&] { return (n = server->BlockRecv(&alive, buf, 100)) != 0; }));
  EXPECT_EQ(std::string(buf, n), "second");
}

TEST(Socket, RegistryHoldsAtMost300) {
  TSocketBase base;
  std::vector<std::unique_ptr<TSocket>> sockets;
  for (int i = 0; i < TSocketBase::kMaxSockets; ++i) {
    sockets.push_back(TSocket::Connect(&base, TTransport::Udp, "127.0.0.1", 9));
    ASSERT_TRUE(sockets.back()->Valid());
  }
  auto extra = TSocket::Connect(&base, TTransport::Udp, "127.0.0.1", 9);
  EXPECT_FALSE(extra->Valid());
  EXPECT_EQ(base.SocketCount(), 300);
  sockets.pop_back();
  EXPECT_TRUE(TSocket::Connect(&base, TTransport::Udp, "127.0.0.1", 9)->Valid());
  // A loosened socket leaves its slot free and is still the registry's.
  ASSERT_TRUE(base.Loosen(sockets.front().get()));
  EXPECT_EQ(base.SocketCount(), 298);
  auto more = TSocket::Connect(&base, TTransport::Udp, "127.0.0.1", 9);
  EXPECT_TRUE(more->Valid());
  EXPECT_TRUE(base.Unregister(sockets.front().get()));
  EXPECT_FALSE(base.Unregister(sockets.front().get()));
}

// The receive buffer exists only while it has a use: an idle connection holds none.
TEST_F(SocketPair, BufferOnlyWhileItHoldsSomething) {
  EXPECT_FALSE(server->HasBuffer());
  ASSERT_TRUE(SendAll(peer, "one\r\ntwo\r\n"));
  std::string line;
  EXPECT_EQ(server->LineRecv(&alive, 5, line), 5);
  EXPECT_TRUE(server->HasBuffer());
  // "two" still waits in it.
  EXPECT_FALSE(server->ReleaseBuffer());
  EXPECT_EQ(server->LineRecv(&alive, 5, line), 5);
  EXPECT_EQ(line, "two\r\n");
  EXPECT_TRUE(server->ReleaseBuffer());
  EXPECT_FALSE(server->HasBuffer());
  ASSERT_TRUE(SendAll(peer, "three\r\n"));
  EXPECT_EQ(server->LineRecv(&alive, 5, line), 7);
  EXPECT_EQ(line, "three\r\n");
}

TEST(Socket, AcceptedHandleClosedWhenRegistryFull) {
  TSocketBase base;
  auto listener = TSocket::Listen(&base, TTransport::Tcp, 0, "127.0.0.1");
  std::vector<std::unique_ptr<TSocket>> fill;
  while (base.SocketCount() < TSocketBase::kMaxSockets)
    fill.push_back(TSocket::Connect(&base, TTransport::Udp, "127.0.0.1", 9));
  int peer = test::ConnectLoopback(listener->LocalPort());
  int handle = -1;
  ASSERT_TRUE(test::Eventually([&] { return (handle = listener->Accept()) != -1; }));
  auto s = TSocket::Accepted(&base, handle);
  EXPECT_FALSE(s->Valid());
  EXPECT_TRUE(test::ClosedWithoutData(peer));
  close(peer);
}

}  // namespace
}  // namespace pelmar
