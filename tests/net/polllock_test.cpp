// The polling lock: exclusion, and waits that end with the watched flag or
// the retry limit.
#include "net/polllock.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/lifetime.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

TEST(PollLock, ExcludesAndHandsOver) {
  TLifetime alive;
  TPollLock lock;
  ASSERT_TRUE(lock.Acquire(&alive));
  std::atomic<bool> taken{false};
  std::thread other([&] {
    taken = lock.Acquire(&alive);
    lock.Release();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(taken);
  lock.Release();
  other.join();
  EXPECT_TRUE(taken);
}

TEST(PollLock, WaitEndsWhenTheFlagDrops) {
  TLifetime alive;
  TPollLock lock;
  ASSERT_TRUE(lock.Acquire(&alive));
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    alive.Stop();
  });
  EXPECT_FALSE(lock.Acquire(&alive));
  stopper.join();
  lock.Release();
  EXPECT_FALSE(lock.Acquire(&alive));  // not even a free lock is taken then
  EXPECT_TRUE(lock.Acquire(nullptr));
  lock.Release();
}

TEST(PollLock, RetryLimit) {
  TPollLock lock;
  ASSERT_TRUE(lock.Acquire(nullptr));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock.Acquire(nullptr, 3));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * 10ms);
  lock.Release();
  TPollLockGuard guard(lock, nullptr, 3);
  EXPECT_TRUE(guard.Held());
}

}  // namespace
}  // namespace pelmar
