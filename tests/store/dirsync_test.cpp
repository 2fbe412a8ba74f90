// Shared directory syncs: the commits waiting at once share one sync, and
// none is answered by a sync that began before it asked.
#include "store/dirsync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

#include "storetest.h"

namespace pelmar::test {
namespace {

// Directory syncs that wait until they are let go, one at a time.
class TGateIo : public TFaultIo {
 public:
  std::atomic<int> started{0};
  bool failNext = false;
  int Fsync(int fd) override {
    std::unique_lock<std::mutex> guard(lock_);
    const int number = ++started;
    gate_.wait(guard, [&] { return released_ >= number; });
    if (failNext) {
      failNext = false;
      errno = EIO;
      return -1;
    }
    guard.unlock();
    return TFaultIo::Fsync(fd);
  }
  void ReleaseOne() {
    std::lock_guard<std::mutex> guard(lock_);
    ++released_;
    gate_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable gate_;
  int released_ = 0;
};

void WaitFor(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

TEST(DirSyncTest, CallersWaitingForARunningSyncShareTheNextOne) {
  TScratchDir scratch;
  TGateIo io;
  TDirSync sync;
  std::vector<std::thread> callers;
  std::atomic<int> succeeded{0};
  auto call = [&] { succeeded += sync.Sync(&io, scratch.Path()); };
  callers.emplace_back(call);
  WaitFor([&] { return io.started == 1; });
  // Ten more ask while that sync runs: it may not cover their entries.
  for (int i = 0; i < 10; ++i) callers.emplace_back(call);
  WaitFor([&] { return sync.Asked() == 11; });
  io.ReleaseOne();
  WaitFor([&] { return io.started == 2; });
  io.ReleaseOne();
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(io.started, 2);
  EXPECT_EQ(succeeded, 11);
}

TEST(DirSyncTest, AFailedSyncFailsItsCallerAndTheOthersSyncAgain) {
  TScratchDir scratch;
  TGateIo io;
  TDirSync sync;
  bool first = true;
  std::thread leader([&] { first = sync.Sync(&io, scratch.Path()); });
  WaitFor([&] { return io.started == 1; });
  std::atomic<int> succeeded{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&] { succeeded += sync.Sync(&io, scratch.Path()); });
  WaitFor([&] { return sync.Asked() == 4; });
  io.ReleaseOne();
  leader.join();
  WaitFor([&] { return io.started == 2; });
  io.failNext = true;  // the shared sync of the three fails: one of them learns it
  io.ReleaseOne();
  WaitFor([&] { return io.started == 3; });
  io.ReleaseOne();
  for (std::thread& caller : callers) caller.join();
  EXPECT_TRUE(first);
  EXPECT_EQ(succeeded, 2);
  EXPECT_EQ(io.started, 3);
}

}  // namespace
}  // namespace pelmar::test
