// Polling lock: a held mark under a mutex; waiters sleep on a condition
// variable in steps of kRetryMs and look at the watched flag and the retry
// count after each.
#include "net/polllock.h"

#include <chrono>

#include "foundation/lifetime.h"

namespace pelmar {

bool TPollLock::Acquire(const TLifetime* watch, int retryLimit) {
  std::unique_lock guard(mutex_);
  for (int retries = 0; held_;) {
    if (watch != nullptr && !watch->Alive()) return false;
    if (retryLimit > 0 && ++retries > retryLimit) return false;
    released_.wait_for(guard, std::chrono::milliseconds(kRetryMs));
  }
  if (watch != nullptr && !watch->Alive()) return false;
  held_ = true;
  return true;
}

void TPollLock::Release() {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
  }
  released_.notify_one();
}

}  // namespace pelmar
