// The DNS server's lookup threads: bounds, and what a stop does with the
// jobs still waiting.
#include "dns/dnslookups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace pelmar {
namespace {

// Jobs that wait until the test lets them go.
struct TGate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  std::atomic<int> ran{0};
  std::atomic<int> failed{0};
  TDnsLookups::TJob Job() {
    return [this](bool run) {
      if (!run) {
        ++failed;
        return;
      }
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
    EXPECT_TRUE(lookups.Submit(1, gate.Job()));
    EXPECT_TRUE(lookups.Submit(1, gate.Job()));
    EXPECT_FALSE(lookups.Submit(1, gate.Job()));  // source 1 has its share
    EXPECT_TRUE(lookups.Submit(2, gate.Job()));
    gate.Open();
  }
  EXPECT_EQ(gate.ran + gate.failed, 3);
  // One running and two waiting at most, whoever asks.
  TGate closed;
  TDnsLookups lookups(1, 2, 10);
  int taken = 0;
  for (uint32_t source = 1; source <= 5; ++source) taken += lookups.Submit(source, closed.Job());
  EXPECT_GE(taken, 2);
  EXPECT_LE(taken, 3);
  closed.Open();
  lookups.Stop();
  EXPECT_EQ(closed.ran + closed.failed, taken);
  EXPECT_FALSE(lookups.Submit(6, closed.Job()));  // stopped
}

TEST(DnsLookups, AStopAnswersTheWaitingWithoutResolving) {
  TGate gate;
  auto lookups = std::make_unique<TDnsLookups>(1, 10, 10);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(lookups->Submit(uint32_t(i), gate.Job()));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.Open();
  });
  lookups.reset();
  opener.join();
  EXPECT_LE(gate.ran, 1);  // only the one already running resolved
  EXPECT_EQ(gate.ran + gate.failed, 5);
}

}  // namespace
}  // namespace pelmar
