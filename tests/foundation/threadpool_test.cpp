// The thread pool: a finished thread takes the next job, jobs never queue
// behind a busy thread, and a burst leaves at most kMaxParked threads.
#include "foundation/threadpool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `done` holds.
template <typename F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ThreadPool, AParkedThreadTakesTheNextJob) {
  TThreadPool pool;
  std::atomic<std::thread::id> first{}, second{};
  ASSERT_TRUE(pool.Run([&] { first = std::this_thread::get_id(); }));
  ASSERT_TRUE(Eventually([&] { return pool.Parked() == 1; }));
  ASSERT_TRUE(pool.Run([&] { second = std::this_thread::get_id(); }));
  ASSERT_TRUE(Eventually([&] { return second.load() != std::thread::id{}; }));
  EXPECT_EQ(first.load(), second.load());
  EXPECT_NE(first.load(), std::this_thread::get_id());
}

// Every job of a burst waits for all the others to start: each needs a
// thread of its own, also while some threads are parked.
TEST(ThreadPool, JobsRunSideBySideAndABurstLeavesABoundedCrowd) {
  TThreadPool pool;
  ASSERT_TRUE(pool.Run([] {}));
  ASSERT_TRUE(Eventually([&] { return pool.Parked() == 1; }));
  const int jobs = TThreadPool::kMaxParked + 8;
  std::mutex lock;
  std::condition_variable started;
  int running = 0;
  std::atomic<int> finished{0};
  for (int i = 0; i < jobs; ++i) {
    ASSERT_TRUE(pool.Run([&] {
      std::unique_lock guard(lock);
      ++running;
      started.notify_all();
      started.wait_for(guard, 10s, [&] { return running == jobs; });
      if (running == jobs) ++finished;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return finished.load() == jobs; }));
  ASSERT_TRUE(Eventually([&] { return pool.Parked() == TThreadPool::kMaxParked; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.Parked(), TThreadPool::kMaxParked);
}

// The parent's parked threads are not in a forked child: its jobs get
// threads of its own.
TEST(ThreadPool, AForkedChildRunsItsJobs) {
  TThreadPool& pool = TThreadPool::Shared();
  ASSERT_TRUE(pool.Run([] {}));
  ASSERT_TRUE(Eventually([&] { return pool.Parked() > 0; }));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<bool> ran{false};
    const bool handed = pool.Run([&] { ran = true; });
    ::_exit(handed && Eventually([&] { return ran.load(); }) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace pelmar
