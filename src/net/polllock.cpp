// Polling lock: bounded waits on a timed mutex, each followed by a look at
// the watched flag and the retry count.
#include "net/polllock.h"

#include <chrono>

namespace pelmar {

bool TPollLock::Acquire(const std::atomic<int>* watch, int retryLimit) {
  for (int retries = 0; watch == nullptr || watch->load() != 0;) {
    if (mutex_.try_lock_for(std::chrono::milliseconds(kRetryMs))) return true;
    if (retryLimit > 0 && ++retries > retryLimit) return false;
  }
  return false;
}

}  // namespace pelmar
