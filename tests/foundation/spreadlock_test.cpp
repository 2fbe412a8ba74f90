// The reader-spread lock: readers of many threads hold it at once, and a
// writer excludes every one of them, whichever slot it reads under.
#include "foundation/spreadlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace pelmar {
namespace {

// While one reader holds it, readers on every slot, some sharing one, get in.
TEST(SpreadLock, ReadersGetInBesideAReader) {
  TSpreadLock lock;
  std::shared_lock held(lock);
  std::atomic<int> in{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < TSpreadLock::kSlots + 4; ++r)
    readers.emplace_back([&] {
      std::shared_lock hold(lock);
      ++in;
    });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (in.load() < int(readers.size()) && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_EQ(in.load(), int(readers.size()));
  held.unlock();
  for (std::thread& t : readers) t.join();
}

// Readers of every slot never see a writer's change half done.
TEST(SpreadLock, WriterExcludesEveryReader) {
  TSpreadLock lock;
  int first = 0;
  int second = 0;  // equal to `first` whenever nobody writes
  std::atomic<bool> torn{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < TSpreadLock::kSlots; ++r)
    readers.emplace_back([&] {
      while (!done) {
        {
          std::shared_lock hold(lock);
          if (first != second) torn = true;
        }
        std::this_thread::yield();  // lets the writer in
      }
    });
  for (int i = 0; i < 500; ++i) {
    std::unique_lock hold(lock);
    ++first;
    std::this_thread::yield();
    ++second;
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace pelmar
