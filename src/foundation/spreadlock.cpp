// The reader-spread lock; see spreadlock.h.
#include "foundation/spreadlock.h"

#include <atomic>

namespace pelmar {

int TSpreadLock::OwnSlot() {
  static std::atomic<unsigned> next{0};
  // Fixed at the thread's first use, so unlock_shared finds the slot lock_shared took. The 17th
  // thread shares slot 0.
  thread_local const int slot = int(next.fetch_add(1, std::memory_order_relaxed) % kSlots);
  return slot;
}

void TSpreadLock::lock() {
  // The fixed order keeps two writers from each holding a slot the other needs.
  for (TSlot& s : slots_) s.Lock.lock();
}

void TSpreadLock::unlock() {
  for (auto s = slots_.rbegin(); s != slots_.rend(); ++s) s->Lock.unlock();
}

void TSpreadLock::lock_shared() { slots_[OwnSlot()].Lock.lock_shared(); }

void TSpreadLock::unlock_shared() { slots_[OwnSlot()].Lock.unlock_shared(); }

}  // namespace pelmar
