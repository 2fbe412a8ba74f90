// Connection workers: listener, session and client bodies over real
// loopback connections, the registries' limits and the shutdown wait.
#include "net/socketthread.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "foundation/lifetime.h"
#include "foundation/threadpool.h"
#include "net/sessionline.h"
#include "net/socketthreadbase.h"
#include "nethelpers.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::ReadFor;
using test::SendAll;

// One Counters belongs to the fixture and is shared by the listener, its sessions and the clients
// of a test. The callbacks add to it on worker threads while the test thread polls it, hence the
// atomics. The listener is a worker too, so its own Cleanup shows up in the same cleanups count.
struct Counters {
  std::atomic<int> connects{0}, disconnects{0}, cleanups{0}, listenEnds{0}, lines{0};
  std::atomic<int> connectWaits{0}, connectTimeouts{0}, turnedAway{0};
};

// A line server: greets, answers "ECHO x" with "x", takes any other line
// silently, ends at "QUIT". "PARK ms" parks the session for that long and
// then says "woke"; "WAIT" parks it until the peer sends more; "MOVE"
// moves it into the IMAP pool and says "moved".
class TestServer : public TSocketThread {
 public:
  TestServer(TSocketThreadBase* owner, TLifetime* life, TOneLog* log, Counters* c, int timeout)
      : TSocketThread(owner),
        life_(life),
        log_(log),
        c_(c),
        timeout_(timeout),
        lines_("TEST-SERVER", log, timeout) {}

  std::unique_ptr<TSocketThread> NewSession() override {
    return std::make_unique<TestServer>(Owner, life_, log_, c_, timeout_);
  }
  void Cleanup() override { ++c_->cleanups; }
  bool OnConnect() override {
    ++c_->connects;
    return true;
  }
  bool Step() override {
    if (!greeted_) {
      greeted_ = true;
      return lines_.SendLine(Socket.get(), life_, "220 ready");
    }
    if (!after_.empty()) return lines_.SendLine(Socket.get(), life_, std::exchange(after_, ""));
    std::string line;
    if (!lines_.RecvLine(Socket.get(), life_, line)) return false;
    ++c_->lines;
    if (line == "QUIT") return false;
    if (line.rfind("PARK ", 0) == 0 || line == "WAIT") {
      TWake wake;
      wake.Readable = line == "WAIT";
      wake.At = std::chrono::steady_clock::now() +
                std::chrono::milliseconds(wake.Readable ? 60000 : std::stoi(line.substr(5)));
      if (!wake.Readable) after_ = "woke";
      Park(wake, life_);
      return true;
    }
    if (line.rfind("ECHO ", 0) == 0) return lines_.SendLine(Socket.get(), life_, line.substr(5));
    if (line == "MOVE") {
      const bool moved = MoveSession(TSocketThreadBase::TPool::kImap, 1000, "user", 0) ==
                         TSocketThreadBase::TAdmit::kAdmitted;
      return lines_.SendLine(Socket.get(), life_, moved ? "moved" : "not moved");
    }
    return true;
  }
  bool OnDisconnect() override {
    ++c_->disconnects;
    return true;
  }
  bool KeepListening() override { return life_->Alive(); }
  void OnListenEnd() override { ++c_->listenEnds; }
  void TurnAway(int, const TAddress&, TSocketThreadBase::TAdmit) override { ++c_->turnedAway; }

 private:
  TLifetime* life_;
  TOneLog* log_;
  Counters* c_;
  int timeout_;
  TSessionLine lines_;
  bool greeted_ = false;
  std::string after_;  // sent by the step after a park
};

class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    // ThreadSanitizer starts a thread of its own with the first thread the
    // program starts: that one is not the workers' to end.
    std::thread([] {}).join();
    fds0 = test::OpenDescriptors();
    threads0 = BusyThreads();
    base = std::make_unique<TSocketThreadBase>();
  }

  // Starts a listener on 127.0.0.1 and returns its port.
  int Listen(int timeout = 30) {
    auto listener = std::make_unique<TestServer>(base.get(), &life, &log.channel, &c, timeout);
    EXPECT_TRUE(listener->StartListen(TTransport::Tcp, 0, "127.0.0.1"));
    int port = listener->Socket->LocalPort();
    listener.release();  // its thread owns it now
    return port;
  }

  // Clears the alive flag and destroys the registry; the time that took.
  std::chrono::milliseconds Stop() {
    auto start = std::chrono::steady_clock::now();
    life.Stop();
    base.reset();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  // Threads beside those the pool keeps parked for the next bodies.
  static int BusyThreads() { return test::Threads() - TThreadPool::Shared().Parked(); }

  void ExpectNothingLeaks() {
    // A body's thread counts as busy until the pool has parked it, which can be a moment after the
    // registry is gone, so the count is polled. Descriptors are compared once, so a test must
    // close its own peers before it calls this.
    EXPECT_TRUE(Eventually([&] { return BusyThreads() == threads0; }))
        << BusyThreads() << " busy threads, " << threads0 << " at the start";
    EXPECT_EQ(test::OpenDescriptors(), fds0);
  }

  TLifetime life;
  test::MemoryLog log{&life};
  Counters c;
  // Declared after life, log and c, so a test that returns early destroys the registry before the
  // objects its workers point to.
  std::unique_ptr<TSocketThreadBase> base;
  int fds0 = 0, threads0 = 0;
};

TEST_F(Workers, SessionDialogue) {
  int port = Listen();
  int peer = test::ConnectLoopback(port);
  EXPECT_EQ(ReadFor(peer, 11), "220 ready\r\n");
  // Three lines go out in one piece: the reader has to split them, accept a bare line feed as an
  // end, and stay silent on "ignored". The 10 bytes expected back are the two echoes with their
  // line ends.
  ASSERT_TRUE(SendAll(peer, "ECHO one\r\nignored\nECHO two\n"));
  EXPECT_EQ(ReadFor(peer, 10), "one\r\ntwo\r\n");
  ASSERT_TRUE(SendAll(peer, "QUIT\r\n"));
  EXPECT_TRUE(test::ClosedWithoutData(peer));
  close(peer);
  // The session runs on its own thread, so the test waits for its last callback before it compares
  // the other counters.
  ASSERT_TRUE(Eventually([&] { return c.cleanups == 1; }));
  EXPECT_EQ(c.connects, 1);
  EXPECT_EQ(c.disconnects, 1);
  // The three lines sent together plus QUIT.
  EXPECT_EQ(c.lines, 4);
  EXPECT_TRUE(Eventually([&] { return base->WorkerCount() == 1; }));  // the listener
  EXPECT_EQ(log.screen.Ending("TEST-SERVER < ECHO one"), 1);
  EXPECT_EQ(log.screen.Ending("TEST-SERVER > two"), 1);
  EXPECT_EQ(log.screen.Ending("TEST-SERVER > 220 ready"), 1);
  Stop();
  EXPECT_EQ(c.listenEnds, 1);
  // The second cleanup is the listener's own, run during Stop.
  EXPECT_EQ(c.cleanups, 2);
  ExpectNothingLeaks();
}

// A parked session holds no worker slot and no thread, and goes on when
// its time comes, when its peer sends, or when the registry stops.
TEST_F(Workers, ParkedSessionHoldsNoThread) {
  int port = Listen();
  int peer = test::ConnectLoopback(port);
  EXPECT_EQ(ReadFor(peer, 11), "220 ready\r\n");
  ASSERT_TRUE(SendAll(peer, "PARK 300\r\n"));
  EXPECT_TRUE(Eventually([&] { return base->ThreadCount() == 1; }));  // the listener's
  EXPECT_EQ(base->WorkerCount(), 1);
  EXPECT_EQ(base->HeldCount(), 1);
  EXPECT_EQ(ReadFor(peer, 6), "woke\r\n");
  ASSERT_TRUE(SendAll(peer, "WAIT\r\n"));
  EXPECT_TRUE(Eventually([&] { return base->ThreadCount() == 1; }));
  ASSERT_TRUE(SendAll(peer, "ECHO back\r\n"));
  EXPECT_EQ(ReadFor(peer, 6), "back\r\n");
  ASSERT_TRUE(SendAll(peer, "WAIT\r\nECHO buffered\r\n"));
  EXPECT_EQ(ReadFor(peer, 10), "buffered\r\n");
  ASSERT_TRUE(SendAll(peer, "WAIT\r\n"));
  EXPECT_TRUE(Eventually([&] { return base->ThreadCount() == 1; }));
  EXPECT_LT(Stop(), 10s);  // not the park's 60 s
  EXPECT_EQ(c.cleanups, 2);
  EXPECT_EQ(c.disconnects, 1);
  close(peer);
  ExpectNothingLeaks();
}

TEST_F(Workers, SessionsLeaveWorkersForTheClients) {
  int port = Listen(60);
  const int sessions = TSocketThreadBase::kMaxSessions;
  std::vector<int> peers;
  for (int i = 0; i < sessions; ++i) {
    peers.push_back(test::ConnectLoopback(port));
    ASSERT_EQ(ReadFor(peers.back(), 11), "220 ready\r\n") << i;
  }
  EXPECT_EQ(base->SessionCount(), sessions);

  // The next connection is turned away and closed: no worker, no greeting.
  int extra = test::ConnectLoopback(port);
  ASSERT_NE(extra, -1);
  EXPECT_TRUE(test::ClosedWithoutData(extra));
  close(extra);
  EXPECT_EQ(c.turnedAway, 1);
  EXPECT_EQ(c.connects, sessions);
  // What the sessions left of the 300 slots (the listener holds one) is
  // there for the clients.
  std::vector<std::unique_ptr<TestServer>> clients;
  for (int i = sessions + 1; i < TSocketThreadBase::kMaxWorkers; ++i) {
    clients.push_back(std::make_unique<TestServer>(base.get(), &life, &log.channel, &c, 5));
    EXPECT_TRUE(clients.back()->Life.Alive()) << i;
  }
  clients.clear();

  for (int i = 0; i < sessions; ++i) {
    std::string text = "ECHO s" + std::to_string(i);
    ASSERT_TRUE(SendAll(peers[i], text + "\r\n"));
    EXPECT_EQ(ReadFor(peers[i], text.size() - 3), text.substr(5) + "\r\n") << i;
  }

  // Every session is waiting for a line: a stop ends them all.
  auto took = Stop();
  EXPECT_LE(took, 500ms + 300ms);
  EXPECT_EQ(c.disconnects, sessions);
  EXPECT_EQ(c.cleanups, sessions + 1);
  for (int fd : peers) {
    EXPECT_TRUE(test::ClosedWithoutData(fd));
    close(fd);
  }
  ExpectNothingLeaks();
}

// Sessions moved into the IMAP pool leave the listener's bound, the 300
// worker slots and the 300 socket slots: many more of them than those
// wait parked, and all wake at once, taking turns in their own slots,
// while the listener still admits new sessions.
TEST_F(Workers, MovedSessionsWaitBeyondTheSlots) {
  int port = Listen(60);
  const int sessions = TSocketThreadBase::kMaxWorkers + 100;
  std::vector<int> peers;
  for (int i = 0; i < sessions; ++i) {
    peers.push_back(test::ConnectLoopback(port));
    ASSERT_EQ(ReadFor(peers.back(), 11), "220 ready\r\n") << i;
    ASSERT_TRUE(SendAll(peers.back(), "MOVE\r\n"));
    ASSERT_EQ(ReadFor(peers.back(), 7), "moved\r\n") << i;
    ASSERT_TRUE(SendAll(peers.back(), "WAIT\r\n"));
  }
  EXPECT_TRUE(Eventually([&] { return base->HeldCount() == sessions; }));
  EXPECT_EQ(base->WorkerCount(), 1);
  EXPECT_EQ(base->SocketCount(), 1);
  EXPECT_EQ(base->SessionCount(), 0);
  EXPECT_EQ(base->SessionCount(TSocketThreadBase::TPool::kImap), sessions);
  for (int i = 0; i < sessions; ++i)
    ASSERT_TRUE(SendAll(peers[i], "ECHO s" + std::to_string(i) + "\r\nWAIT\r\n"));
  for (int i = 0; i < sessions; ++i) {
    const std::string text = "s" + std::to_string(i) + "\r\n";
    ASSERT_EQ(ReadFor(peers[i], text.size()), text)
        << i << " held " << base->HeldCount() << " threads " << base->ThreadCount();
  }
  int fresh = test::ConnectLoopback(port);
  EXPECT_EQ(ReadFor(fresh, 11), "220 ready\r\n");
  close(fresh);
  EXPECT_LE(Stop(), 1000ms);
  EXPECT_EQ(c.cleanups, sessions + 2);
  for (int fd : peers) {
    EXPECT_TRUE(test::ClosedWithoutData(fd));
    close(fd);
  }
  ExpectNothingLeaks();
}

TEST_F(Workers, BadPeersEndOnlyTheirOwnSession) {
  int port = Listen(1);
  int good = test::ConnectLoopback(port);
  EXPECT_EQ(ReadFor(good, 11), "220 ready\r\n");

  int silent = test::ConnectLoopback(port);
  int flood = test::ConnectLoopback(port);
  int reset = test::ConnectLoopback(port);
  for (int fd : {silent, flood, reset}) EXPECT_EQ(ReadFor(fd, 11), "220 ready\r\n");
  // 10 MiB without a line end overruns the line buffer. The send runs on its own thread since it
  // can block or fail once the session stops reading; its result doesn't matter.
  std::thread flooder([&] { SendAll(flood, std::string(10 << 20, 'x')); });
  ASSERT_TRUE(SendAll(reset, "par"));
  // Gives the server time to read "par": a reset may discard data the receiver has not fetched
  // yet.
  std::this_thread::sleep_for(50ms);
  test::ResetClose(reset);

  // The good client keeps talking (inside its 1-second time-out).
  for (int i = 0; i < 8; ++i) {
    // Eight rounds of 250 ms make 2 seconds, twice the time-out, while each gap stays below it.
    // The silent session has therefore expired by the end and the good one has not.
    ASSERT_TRUE(SendAll(good, "ECHO ok\r\n"));
    EXPECT_EQ(ReadFor(good, 4), "ok\r\n");
    std::this_thread::sleep_for(250ms);
  }
  flooder.join();
  // The silent, flooding and reset sessions; the good one must still be open.
  EXPECT_TRUE(Eventually([&] { return c.disconnects == 3; }));
  EXPECT_EQ(log.screen.Ending("TEST-SERVER ERROR LineRecv ( timeout )"), 1);
  EXPECT_EQ(log.screen.Ending("TEST-SERVER ERROR LineRecv ( buffer over )"), 1);
  // The reset peer's fragment comes as a last line, then the receive fails.
  EXPECT_EQ(log.screen.Ending("TEST-SERVER < par"), 1);
  // This text ends right after LineRecv, so the time-out and buffer errors, which carry a suffix,
  // are not counted here.
  EXPECT_EQ(log.screen.Ending("TEST-SERVER ERROR LineRecv"), 1);
  // The reset descriptor is absent here and in the closing loop below, because ResetClose has
  // already closed it.
  for (int fd : {silent, flood}) EXPECT_TRUE(test::ClosedWithoutData(fd));

  ASSERT_TRUE(SendAll(good, "ECHO still\r\n"));
  EXPECT_EQ(ReadFor(good, 7), "still\r\n");
  for (int fd : {good, silent, flood}) close(fd);
  Stop();
  ExpectNothingLeaks();
}

TEST_F(Workers, ListenerOnAForeignAddressStartsNothing) {
  auto listener = std::make_unique<TestServer>(base.get(), &life, &log.channel, &c, 5);
  EXPECT_FALSE(listener->StartListen(TTransport::Tcp, 0, "192.0.2.1"));
  EXPECT_NE(listener->Socket->LastError, 0);
  EXPECT_EQ(base->ThreadCount(), 0);
  listener.reset();
  EXPECT_EQ(base->WorkerCount(), 0);
  EXPECT_EQ(base->SocketCount(), 0);
}

TAddress P(uint32_t n) { return TAddress::V4(htonl(n)); }

TEST(Admit, SessionsInAllAndPerPeerAndPort) {
  using TAdmit = TSocketThreadBase::TAdmit;
  TSocketThreadBase base;
  TSocketThreadBase::TSessionId id = 0, first = 0, b25 = 0;
  const uint32_t a = 1, b = 2;  // IPv4 peers 0.0.0.1 and 0.0.0.2
  EXPECT_EQ(base.Admit(P(a), 25, 2, first), TAdmit::kAdmitted);
  EXPECT_EQ(base.Admit(P(a), 25, 2, id), TAdmit::kAdmitted);
  EXPECT_EQ(base.Admit(P(a), 25, 2, id), TAdmit::kPeerFullFirst);
  EXPECT_EQ(base.Admit(P(a), 25, 2, id), TAdmit::kPeerFull);
  // Another port and another peer count on their own.
  EXPECT_EQ(base.Admit(P(a), 110, 2, id), TAdmit::kAdmitted);
  EXPECT_EQ(base.Admit(P(b), 25, 2, b25), TAdmit::kAdmitted);
  base.Release(first);
  EXPECT_EQ(base.Admit(P(a), 25, 2, id), TAdmit::kAdmitted);
  EXPECT_EQ(base.Admit(P(a), 25, 2, id), TAdmit::kPeerFullFirst);  // a new episode
  EXPECT_EQ(base.SessionCount(), 4);
  for (uint32_t peer = 10; base.SessionCount() < TSocketThreadBase::kMaxSessions; ++peer)
    ASSERT_EQ(base.Admit(P(peer), 25, 0, id), TAdmit::kAdmitted);
  EXPECT_EQ(base.Admit(P(b), 110, 0, id), TAdmit::kSessionsFull);
  // Sessions that don't yield are never cut off for a newcomer that does.
  EXPECT_EQ(base.Admit(P(b), 110, 0, id, true), TAdmit::kSessionsFull);
  base.Release(b25);
  EXPECT_EQ(base.Admit(P(b), 110, 0, id), TAdmit::kAdmitted);
}

// A host holds a whole IPv6 network: its addresses count as one peer, in
// networks of the listener's prefix length; IPv4 peers count per address.
TEST(Admit, IPv6PeersCountPerNetworkOfThePrefix) {
  using TAdmit = TSocketThreadBase::TAdmit;
  struct {
    int bits;
    const char *first, *second;
    bool shared;
  } cases[] = {
      {64, "2001:db8:1:2::1", "2001:db8:1:2:ffff::3", true},
      {64, "2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {48, "2001:db8:1:2::1", "2001:db8:1:3::1", true},
      {48, "2001:db8:1::1", "2001:db8:2::1", false},
      {128, "2001:db8:1:2::1", "2001:db8:1:2::2", false},
      {32, "10.0.0.1", "10.0.0.2", false},
      {64, "::ffff:10.0.0.1", "10.0.0.1", true},
  };
  for (const auto& c : cases) {
    TSocketThreadBase base;
    TSocketThreadBase::TSessionId id = 0;
    ASSERT_EQ(base.Admit(*TAddress::Parse(c.first), 25, 1, id, false, nullptr,
                         TSocketThreadBase::TPool::kMail, c.bits),
              TAdmit::kAdmitted);
    EXPECT_EQ(base.Admit(*TAddress::Parse(c.second), 25, 1, id, false, nullptr,
                         TSocketThreadBase::TPool::kMail, c.bits),
              c.shared ? TAdmit::kPeerFullFirst : TAdmit::kAdmitted)
        << c.first << " " << c.second << " /" << c.bits;
  }
}

// A reload may change the prefix length while sessions run: a session
// counts out of the network it was counted into.
TEST(Admit, ASessionLeavesTheNetworkItWasCountedIn) {
  using TAdmit = TSocketThreadBase::TAdmit;
  constexpr auto kMail = TSocketThreadBase::TPool::kMail;
  TSocketThreadBase base;
  TSocketThreadBase::TSessionId first = 0, id = 0;
  auto v6 = [](const char* text) { return *TAddress::Parse(text); };
  ASSERT_EQ(base.Admit(v6("2001:db8:1:2::1"), 25, 1, first, false, nullptr, kMail, 48),
            TAdmit::kAdmitted);
  base.Release(first);
  EXPECT_EQ(base.Admit(v6("2001:db8:1:9::1"), 25, 1, id, false, nullptr, kMail, 48),
            TAdmit::kAdmitted);
  EXPECT_EQ(base.SessionCount(), 1);
}

// When all sessions are taken, the oldest yielding one whose connection
// is tracked is cut off for a yielding newcomer; a kept one never is.
TEST(Admit, OldestYieldingSessionMakesRoom) {
  using TAdmit = TSocketThreadBase::TAdmit;
  TSocketThreadBase base;
  int kept[2], oldest[2], next[2];
  for (int* pair : {kept, oldest, next}) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  TSocketThreadBase::TSessionId id = 0, keptId = 0, oldestId = 0, nextId = 0, untracked = 0;
  ASSERT_EQ(base.Admit(P(1), 25, 0, untracked, true), TAdmit::kAdmitted);  // no connection yet
  ASSERT_EQ(base.Admit(P(2), 25, 0, keptId, true), TAdmit::kAdmitted);
  base.Track(keptId, kept[0]);
  base.Keep(keptId);
  ASSERT_EQ(base.Admit(P(3), 25, 0, oldestId, true), TAdmit::kAdmitted);
  base.Track(oldestId, oldest[0]);
  ASSERT_EQ(base.Admit(P(4), 110, 0, nextId, true), TAdmit::kAdmitted);
  base.Track(nextId, next[0]);
  for (uint32_t peer = 10; base.SessionCount() < TSocketThreadBase::kMaxSessions; ++peer)
    ASSERT_EQ(base.Admit(P(peer), 25, 0, id), TAdmit::kAdmitted);
  std::optional<TAddress> dropped;
  EXPECT_EQ(base.Admit(P(99), 25, 0, id, false, &dropped), TAdmit::kSessionsFull);
  EXPECT_EQ(base.Admit(P(99), 25, 0, id, true, &dropped), TAdmit::kAdmitted);
  EXPECT_EQ(dropped, P(3));
  char c;
  EXPECT_EQ(read(oldest[1], &c, 1), 0);  // its connection was shut down
  EXPECT_EQ(base.SessionCount(), TSocketThreadBase::kMaxSessions);
  base.Release(oldestId);  // its worker's release finds nothing left to count
  EXPECT_EQ(base.SessionCount(), TSocketThreadBase::kMaxSessions);
  EXPECT_EQ(base.Admit(P(98), 25, 0, id, true, &dropped), TAdmit::kAdmitted);
  EXPECT_EQ(dropped, P(4));
  EXPECT_EQ(base.Admit(P(97), 25, 0, id, true, &dropped), TAdmit::kSessionsFull);
  EXPECT_EQ(send(kept[1], "x", 1, MSG_DONTWAIT), 1);  // the kept one is untouched
  for (int* pair : {kept, oldest, next}) {
    close(pair[0]);
    close(pair[1]);
  }
}

// A moved session counts by account and peer in its new pool, and no
// longer toward its peer's bound on the port nor its listener's pool.
TEST(Admit, MovedSessionsCountByAccountAndPeer) {
  using TAdmit = TSocketThreadBase::TAdmit;
  using TPool = TSocketThreadBase::TPool;
  TSocketThreadBase base;
  std::vector<TSocketThreadBase::TSessionId> ids(6);
  for (auto& id : ids) ASSERT_EQ(base.Admit(P(1), 993, 0, id, true), TAdmit::kAdmitted);
  TSocketThreadBase::TSessionId other = 0;
  ASSERT_EQ(base.Admit(P(2), 993, 0, other), TAdmit::kAdmitted);
  struct Case {
    size_t session;
    const char* account;
    TAdmit want;
  };
  const Case cases[] = {
      {0, "alice", TAdmit::kAdmitted},      {1, "alice", TAdmit::kAdmitted},
      {2, "alice", TAdmit::kPeerFullFirst}, {2, "alice", TAdmit::kPeerFull},
      {2, "bob", TAdmit::kAdmitted},        {0, "alice", TAdmit::kAdmitted},  // moved already
      {3, "carol", TAdmit::kSessionsFull},  // the pool's bound of 3
  };
  for (const Case& c : cases)
    EXPECT_EQ(base.Move(ids[c.session], TPool::kImap, 3, c.account, 2), c.want)
        << c.session << " " << c.account;
  // alice from another address counts apart.
  EXPECT_EQ(base.Move(other, TPool::kImap, 4, "alice", 2), TAdmit::kAdmitted);
  EXPECT_EQ(base.SessionCount(TPool::kImap), 4);
  EXPECT_EQ(base.SessionCount(), 3);
  // Moved sessions left their peer's count: P(1) may connect again up to 4.
  TSocketThreadBase::TSessionId id = 0;
  EXPECT_EQ(base.Admit(P(1), 993, 4, id), TAdmit::kAdmitted);
  EXPECT_EQ(base.Admit(P(1), 993, 4, id), TAdmit::kPeerFullFirst);
  base.Release(ids[0]);
  EXPECT_EQ(base.Move(ids[3], TPool::kImap, 4, "alice", 2), TAdmit::kAdmitted);
  EXPECT_EQ(base.SessionCount(TPool::kImap), 4);
}

TEST(Admit, DnsSessionsHaveABoundOfTheirOwn) {
  using TAdmit = TSocketThreadBase::TAdmit;
  using TPool = TSocketThreadBase::TPool;
  TSocketThreadBase base;
  TSocketThreadBase::TSessionId id = 0, firstDns = 0;
  for (uint32_t peer = 1; peer <= TSocketThreadBase::kMaxDnsSessions; ++peer)
    ASSERT_EQ(base.Admit(P(peer), 53, 0, peer == 1 ? firstDns : id, false, nullptr, TPool::kDns),
              TAdmit::kAdmitted);
  // Nothing yields: the next DNS session is refused, mail's are not.
  EXPECT_EQ(base.Admit(P(999), 53, 0, id, false, nullptr, TPool::kDns), TAdmit::kSessionsFull);
  for (uint32_t peer = 1; peer <= TSocketThreadBase::kMaxSessions; ++peer)
    ASSERT_EQ(base.Admit(P(peer), 25, 0, id), TAdmit::kAdmitted);
  EXPECT_EQ(base.Admit(P(999), 25, 0, id), TAdmit::kSessionsFull);
  EXPECT_EQ(base.SessionCount(TPool::kDns), TSocketThreadBase::kMaxDnsSessions);
  base.Release(firstDns);
  EXPECT_EQ(base.Admit(P(999), 53, 0, id, false, nullptr, TPool::kDns), TAdmit::kAdmitted);
  EXPECT_EQ(base.SessionCount(), TSocketThreadBase::kMaxSessions);
}

TEST_F(Workers, WorkerRegistryHoldsAtMost300) {
  std::vector<std::unique_ptr<TestServer>> workers;
  for (int i = 0; i < TSocketThreadBase::kMaxWorkers; ++i) {
    workers.push_back(std::make_unique<TestServer>(base.get(), &life, &log.channel, &c, 5));
    EXPECT_TRUE(workers.back()->Life.Alive());
  }
  TestServer extra(base.get(), &life, &log.channel, &c, 5);
  EXPECT_FALSE(extra.Life.Alive());
  workers.clear();
  EXPECT_EQ(base->WorkerCount(), 0);
}

// A client that sends one line and waits for one reply.
class TestClient : public TSocketThread {
 public:
  TestClient(TSocketThreadBase* owner, TLifetime* life, Counters* c, int connectLimitMs,
             std::atomic<int>* lastError, std::string* reply)
      : TSocketThread(owner),
        life_(life),
        c_(c),
        limit_(connectLimitMs),
        lastError_(lastError),
        reply_(reply),
        lines_("TEST-CLIENT", nullptr, 5) {}

  std::unique_ptr<TSocketThread> NewSession() override { return nullptr; }
  void Cleanup() override {
    *lastError_ = Socket->LastError.load();
    ++c_->cleanups;
  }
  bool ConnectWait() override {
    ++c_->connectWaits;
    return limit_ == 0 ||
           std::chrono::steady_clock::now() - start_ < std::chrono::milliseconds(limit_);
  }
  bool ConnectTimeout() override {
    ++c_->connectTimeouts;
    return false;
  }
  bool OnConnect() override {
    ++c_->connects;
    return lines_.SendLine(Socket.get(), life_, "HELLO");
  }
  bool Step() override {
    lines_.RecvLine(Socket.get(), life_, *reply_);
    return false;
  }
  bool OnDisconnect() override {
    ++c_->disconnects;
    return false;
  }

 private:
  TLifetime* life_;
  Counters* c_;
  int limit_;
  std::atomic<int>* lastError_;
  std::string* reply_;
  TSessionLine lines_;
  // Runs from construction, so the connect limit also includes the time before StartConnect.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

TEST_F(Workers, ClientDialogue) {
  int port = 0;
  int server = test::ListenLoopback(port);
  std::atomic<int> lastError{-1};
  std::string reply;
  auto client = std::make_unique<TestClient>(base.get(), &life, &c, 0, &lastError, &reply);
  ASSERT_TRUE(client->StartConnect(TTransport::Tcp, "127.0.0.1", 5, port));
  client.release();
  int peer = accept(server, nullptr, nullptr);
  EXPECT_EQ(ReadFor(peer, 7), "HELLO\r\n");
  SendAll(peer, "WELCOME\r\n");
  ASSERT_TRUE(Eventually([&] { return c.cleanups == 1; }));
  EXPECT_EQ(reply, "WELCOME");
  EXPECT_EQ(c.connects, 1);
  EXPECT_EQ(c.disconnects, 1);
  close(peer);
  close(server);
  Stop();
  ExpectNothingLeaks();
}

TEST_F(Workers, RefusedConnectEndsByTheConnectLimit) {
  std::atomic<int> lastError{-1};
  std::string reply;
  auto start = std::chrono::steady_clock::now();
  auto client = std::make_unique<TestClient>(base.get(), &life, &c, 300, &lastError, &reply);
  ASSERT_TRUE(client->StartConnect(TTransport::Tcp, "127.0.0.1", 30, test::UnusedPort()));
  client.release();
  ASSERT_TRUE(Eventually([&] { return c.cleanups == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(lastError, ECONNREFUSED);
  EXPECT_EQ(c.connects, 0);
  EXPECT_EQ(c.connectTimeouts, 0);
  EXPECT_GT(c.connectWaits, 10);  // asked about every millisecond
  EXPECT_EQ(c.disconnects, 1);
  Stop();
  ExpectNothingLeaks();
}

TEST_F(Workers, RefusedConnectEndsByTheConnectTimer) {
  std::atomic<int> lastError{-1};
  std::string reply;
  auto start = std::chrono::steady_clock::now();
  auto client = std::make_unique<TestClient>(base.get(), &life, &c, 0, &lastError, &reply);
  ASSERT_TRUE(client->StartConnect(TTransport::Tcp, "127.0.0.1", 1, test::UnusedPort()));
  client.release();
  ASSERT_TRUE(Eventually([&] { return c.cleanups == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(c.connectTimeouts, 1);
  EXPECT_EQ(c.connects, 0);
  Stop();
}

TEST_F(Workers, StopEndsAPendingConnect) {
  std::atomic<int> lastError{-1};
  std::string reply;
  auto client = std::make_unique<TestClient>(base.get(), &life, &c, 0, &lastError, &reply);
  ASSERT_TRUE(client->StartConnect(TTransport::Tcp, "127.0.0.1", 60, test::UnusedPort()));
  client.release();
  auto took = Stop();
  EXPECT_LE(took, 500ms + 300ms);
  EXPECT_EQ(c.cleanups, 1);
  // Alive dropped while connecting: the dialogue is entered but never runs.
  EXPECT_EQ(c.connects, 1);
  ExpectNothingLeaks();
}

// A client that needs a while to clean up after the stop.
class LingeringClient : public TestClient {
 public:
  using TestClient::TestClient;
  void Cleanup() override {
    // Sleeps before the cleanup is counted, so a registry that didn't wait would return too early
    // and with the count still at 0.
    std::this_thread::sleep_for(250ms);
    TestClient::Cleanup();
  }
};

TEST_F(Workers, ShutdownWaitsForTheLastWorkerAndServesEvents) {
  std::atomic<int> lastError{-1};
  std::string reply;
  auto client = std::make_unique<LingeringClient>(base.get(), &life, &c, 0, &lastError, &reply);
  ASSERT_TRUE(client->StartConnect(TTransport::Tcp, "127.0.0.1", 60, test::UnusedPort()));
  client.release();
  int pumped = 0;
  base->SetEventPump([&] { ++pumped; });
  auto took = Stop();
  EXPECT_EQ(c.cleanups, 1);
  EXPECT_GE(took, 250ms);
  EXPECT_GE(pumped, 3);  // at least every 50 ms while waiting
  ExpectNothingLeaks();
}

// A datagram listener that answers each datagram with its reverse.
class TestDatagramServer : public TSocketThread {
 public:
  TestDatagramServer(TSocketThreadBase* owner, TLifetime* life, Counters* c)
      : TSocketThread(owner), life_(life), c_(c) {}
  std::unique_ptr<TSocketThread> NewSession() override { return nullptr; }
  void Cleanup() override { ++c_->cleanups; }
  bool Step() override {
    char buf[512];
    int n = Socket->BlockRecv(life_, buf, sizeof buf);
    if (n > 0) {
      std::string back(buf, n);
      std::reverse(back.begin(), back.end());
      sendto(Socket->Handle, back.data(), back.size(), 0,
             reinterpret_cast<const sockaddr*>(&Socket->FromAddr),
             SockaddrLength(Socket->FromAddr));
    }
    return life_->Alive();
  }

 private:
  TLifetime* life_;
  Counters* c_;
};

TEST_F(Workers, DatagramListenerSteps) {
  auto server = std::make_unique<TestDatagramServer>(base.get(), &life, &c);
  ASSERT_TRUE(server->StartListen(TTransport::Udp, 0, "127.0.0.1"));
  int port = server->Socket->LocalPort();
  server.release();
  auto client = TSocket::Connect(base.get(), TTransport::Udp, "127.0.0.1", port);
  char buf[16];
  for (const std::string q : {"abc", "hello"}) {
    ASSERT_EQ(client->BlockSend(&life, q.data(), static_cast<int>(q.size())),
              static_cast<int>(q.size()));
    int n = 0;
    ASSERT_TRUE(Eventually([&] { return (n = client->BlockRecv(&life, buf, 16)) != 0; }));
    EXPECT_EQ(std::string(buf, n), std::string(q.rbegin(), q.rend()));
  }
  client.reset();
  Stop();
  EXPECT_EQ(c.cleanups, 1);
  ExpectNothingLeaks();
}

}  // namespace
}  // namespace pelmar
