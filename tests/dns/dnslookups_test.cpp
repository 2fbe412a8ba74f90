// The DNS server's lookup threads: bounds, and what a stop does with the
// jobs still waiting.
#include "dns/dnslookups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace pelmar {
namespace {

TAddress Src(uint32_t n) { return TAddress::V4(htonl(n)); }

// Jobs that wait until the test lets them go.
struct TGate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  std::atomic<int> ran{0};
  std::atomic<int> failed{0};
  std::atomic<int> started{0};
  TDnsLookups::TJob Job() {
    return [this](bool run) {
      if (!run) {
        ++failed;
        return;
      }
      ++started;
      std::unique_lock hold(lock);
      changed.wait(hold, [this] { return open; });
      ++ran;
    };
  }
  void Open() {
    {
      std::lock_guard hold(lock);
      open = true;
    }
    changed.notify_all();
  }
};

TEST(DnsLookups, BoundsPerSourceAndInAll) {
  TGate gate;
  {
    TDnsLookups lookups(1, 10, 2);
    EXPECT_TRUE(lookups.Submit(Src(1), "", gate.Job()));
    EXPECT_TRUE(lookups.Submit(Src(1), "", gate.Job()));
    EXPECT_FALSE(lookups.Submit(Src(1), "", gate.Job()));  // source 1 has its share
    EXPECT_TRUE(lookups.Submit(Src(2), "", gate.Job()));
    gate.Open();
  }
  EXPECT_EQ(gate.ran + gate.failed, 3);
  // One running and two waiting at most, whoever asks.
  TGate closed;
  TDnsLookups lookups(1, 2, 10);
  int taken = 0;
  for (uint32_t source = 1; source <= 5; ++source)
    taken += lookups.Submit(Src(source), "", closed.Job());
  EXPECT_GE(taken, 2);
  EXPECT_LE(taken, 3);
  closed.Open();
  lookups.Stop();
  EXPECT_EQ(closed.ran + closed.failed, taken);
  EXPECT_FALSE(lookups.Submit(Src(6), "", closed.Job()));  // stopped
}

TEST(DnsLookups, AStopAnswersTheWaitingWithoutResolving) {
  TGate gate;
  auto lookups = std::make_unique<TDnsLookups>(1, 10, 10);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(lookups->Submit(Src(uint32_t(i)), "", gate.Job()));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.Open();
  });
  lookups.reset();
  opener.join();
  EXPECT_LE(gate.ran, 1);  // only the one already running resolved
  EXPECT_EQ(gate.ran + gate.failed, 5);
}

// Waits (at most 10 s) until `done` holds.
template <typename Done>
bool Eventually(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The zone of a name in these tests: everything after its first label.
std::string ParentZone(const std::string& name) { return name.substr(name.find('.') + 1); }

TEST(DnsLookups, AStalledZoneLeavesThreadsForTheOthers) {
  TGate stalled;
  TGate healthy;
  healthy.Open();
  TDnsLookups lookups(4, 1000, 1000, ParentZone, 2);
  const int stuck = 2 + int(TDnsLookups::kWaitingPerZone) + 1;
  for (int i = 0; i < stuck; ++i)
    ASSERT_TRUE(lookups.Submit(Src(1), "n" + std::to_string(i) + ".slow.", stalled.Job()));
  // Two run, the rest wait aside without a thread, and the one over the
  // bound of those waiting is answered at once without resolving.
  ASSERT_TRUE(Eventually([&] { return stalled.failed == 1; }));
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(lookups.Submit(Src(2), "n" + std::to_string(i) + ".ok.", healthy.Job()));
  EXPECT_TRUE(Eventually([&] { return healthy.ran == 20; }));
  EXPECT_EQ(stalled.ran, 0);
  stalled.Open();
  EXPECT_TRUE(Eventually([&] { return stalled.ran == stuck - 1; }));
}

TEST(DnsLookups, ALookupCountsInTheZoneItGoesOnToAsk) {
  TGate stalled;
  TDnsLookups lookups(4, 100, 100, ParentZone, 1);
  std::atomic<bool> moved{false};
  // Started as one of test.'s, it is referred on to slow.test. and waits there.
  ASSERT_TRUE(lookups.Submit(Src(1), "a.test.", [&](bool run) {
    lookups.Asking("SLOW.test.");
    moved = true;
    stalled.Job()(run);
  }));
  ASSERT_TRUE(Eventually([&] { return moved.load(); }));
  std::atomic<int> others{0};
  ASSERT_TRUE(lookups.Submit(Src(2), "b.test.", [&](bool run) { others += run; }));
  EXPECT_TRUE(Eventually([&] { return others == 1; }));  // test. has room again
  ASSERT_TRUE(lookups.Submit(Src(2), "c.slow.test.", stalled.Job()));
  ASSERT_TRUE(lookups.Submit(Src(2), "d.test.", [&](bool run) { others += run; }));
  EXPECT_TRUE(Eventually([&] { return others == 2; }));
  EXPECT_EQ(stalled.started, 1);  // c waits aside while a holds slow.test.
  stalled.Open();
  EXPECT_TRUE(Eventually([&] { return stalled.ran == 2; }));
}

TEST(DnsLookups, AZoneThatAnswersAtOnceMayTakeMoreThanItsBound) {
  std::atomic<int64_t> now{0};  // milliseconds
  auto clock = [&] { return TDnsLookups::TTime(std::chrono::milliseconds(now.load())); };
  TGate stalled;
  TDnsLookups lookups(8, 100, 100, ParentZone, 1, clock);
  // Three quick lookups of quick. end within the window...
  std::atomic<int> quick{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(lookups.Submit(Src(1), "q" + std::to_string(i) + ".quick.",
                               [&](bool run) { quick += run; }));
    ASSERT_TRUE(Eventually([&] { return quick == i + 1; }));
  }
  // ...so three more than its bound of one may run side by side, not four.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(lookups.Submit(Src(1), "s" + std::to_string(i) + ".quick.", stalled.Job()));
  EXPECT_TRUE(Eventually([&] { return stalled.started == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stalled.started, 4);
  // Once they took long and the window passed, the zone is held to its bound.
  now += 2000;
  stalled.Open();
  EXPECT_TRUE(Eventually([&] { return stalled.ran == 5; }));
  now += 2000;  // past the window of the one that waited aside and ran at once
  TGate again;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(lookups.Submit(Src(1), "t" + std::to_string(i) + ".quick.", again.Job()));
  EXPECT_TRUE(Eventually([&] { return again.started == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(again.started, 1);
  again.Open();
  EXPECT_TRUE(Eventually([&] { return again.ran == 3; }));
}

TEST(DnsLookups, AStopAnswersTheJobsSetAsideToo) {
  TGate stalled;
  auto lookups = std::make_unique<TDnsLookups>(2, 100, 100, ParentZone, 1);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(lookups->Submit(Src(1), "n" + std::to_string(i) + ".slow.", stalled.Job()));
  ASSERT_TRUE(Eventually([&] { return stalled.started == 1; }));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stalled.Open();
  });
  lookups.reset();
  opener.join();
  EXPECT_EQ(stalled.ran, 1);
  EXPECT_EQ(stalled.failed, 4);
}

}  // namespace
}  // namespace pelmar
