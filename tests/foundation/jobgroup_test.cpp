// The job group: its jobs run side by side, a bound on those running
// holds, and nothing of a job outlives the wait for it.
#include "foundation/jobgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// Each job waits for all the others to start: this only ends in time when
// they run at once.
TEST(JobGroup, JobsRunSideBySideAndTheWaitEndsWithTheLast) {
  const int jobs = 8;
  std::mutex lock;
  std::condition_variable started;
  int running = 0;
  std::atomic<int> metAll{0};
  {
    TJobGroup group;
    for (int i = 0; i < jobs; ++i) {
      group.Run([&] {
        std::unique_lock guard(lock);
        ++running;
        started.notify_all();
        if (started.wait_for(guard, 10s, [&] { return running == jobs; })) ++metAll;
      });
    }
    group.Wait();
    EXPECT_EQ(metAll.load(), jobs);
  }
}

TEST(JobGroup, WaitBelowBoundsTheJobsRunning) {
  std::atomic<int> now{0}, most{0};
  TJobGroup group;
  for (int i = 0; i < 20; ++i) {
    group.WaitBelow(3);
    group.Run([&] {
      const int running = ++now;
      for (int seen = most.load(); running > seen && !most.compare_exchange_weak(seen, running);) {
      }
      std::this_thread::sleep_for(2ms);
      --now;
    });
  }
  group.Wait();
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 2) << "the jobs ran one at a time";
}

// A job's captures are gone when the group's wait returns: the owner may
// take back what they shared.
TEST(JobGroup, WhatAJobHoldsGoesBeforeItsWaitEnds) {
  auto shared = std::make_shared<int>(1);
  std::weak_ptr<int> watch = shared;
  {
    TJobGroup group;
    group.Run([held = std::move(shared)] { std::this_thread::sleep_for(5ms); });
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace pelmar
