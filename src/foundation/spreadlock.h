// TSpreadLock: a reader-writer lock for data read far more often than it is
// changed, by many threads at once. Each thread reads under a lock of its
// own (one of kSlots, each on a cache line of its own), so readers on
// different cores never write to a line another one reads; a writer takes
// every slot, in order.
//
//   lock() / unlock(): alone, against readers and writers.
//   lock_shared() / unlock_shared(): beside other readers; a thread
//     unlocks from the thread that locked.
// It fits std::unique_lock and std::shared_lock. Threads beyond kSlots
// share slots: they still read side by side, only on a shared line.
#pragma once

#include <array>
#include <shared_mutex>

namespace pelmar {

class TSpreadLock {
 public:
  static constexpr int kSlots = 16;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  struct alignas(64) TSlot {
    std::shared_mutex Lock;
  };
  static int OwnSlot();

  std::array<TSlot, kSlots> slots_;
};

}  // namespace pelmar
