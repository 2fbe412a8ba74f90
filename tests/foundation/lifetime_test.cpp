// The alive mark and the sleep that a stop ends.
#include "foundation/lifetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelmar {
namespace {

TEST(LifetimeTest, StopEndsASleepAtOnce) {
  TLifetime life;
  std::thread stopper([&life] { life.Stop(); });
  // Would take an hour without the stop.
  EXPECT_FALSE(life.SleepFor(std::chrono::hours(1)));
  stopper.join();
  EXPECT_FALSE(life.Alive());
  life.Start();
  EXPECT_TRUE(life.Alive());
  EXPECT_TRUE(life.SleepFor(std::chrono::milliseconds(1)));
}

TEST(LifetimeTest, StoppedFormSleepsNot) {
  const TLifetime life(false);
  EXPECT_FALSE(life.Alive());
  EXPECT_FALSE(life.SleepFor(std::chrono::hours(1)));
}

// A wait on a condition of its own, which no step of it would end for an hour.
TEST(LifetimeTest, StopWakesAWaitThatHoldsANotice) {
  TLifetime life;
  std::mutex lock;
  std::condition_variable changed;
  std::thread waiter([&] {
    TLifetime::TNotice notice(&life, changed, lock);
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, std::chrono::hours(1), [&] { return !life.Alive(); });
  });
  life.Stop();
  waiter.join();
  EXPECT_FALSE(life.Alive());
}

}  // namespace
}  // namespace pelmar
