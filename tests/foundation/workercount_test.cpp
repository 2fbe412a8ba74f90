// The count of workers and the wait for the last one.
#include "foundation/workercount.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace pelmar {
namespace {

// The owner destroys the count the moment the wait ends, as a service does.
TEST(WorkerCountTest, WaitEndsWithTheLastWorker) {
  for (int round = 0; round < 50; ++round) {
    auto count = std::make_unique<TWorkerCount>();
    constexpr int kWorkers = 8;
    for (int i = 0; i < kWorkers; ++i) count->Add();
    EXPECT_EQ(count->Count(), kWorkers);
    std::vector<std::thread> workers;
    TWorkerCount* shared = count.get();
    for (int i = 0; i < kWorkers; ++i) workers.emplace_back([shared] { shared->Done(); });
    count->WaitNone();
    EXPECT_EQ(count->Count(), 0);
    count.reset();
    for (std::thread& worker : workers) worker.join();
  }
}

TEST(WorkerCountTest, NoWorkerNoWait) { TWorkerCount().WaitNone(); }

}  // namespace
}  // namespace pelmar
