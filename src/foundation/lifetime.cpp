// The alive mark and the sleep that a stop cuts short.
#include "foundation/lifetime.h"

namespace pelmar {

void TLifetime::Start() { alive_.store(true, std::memory_order_release); }

// The mark changes under the lock, so that a sleeper that has just found
// it alive is already waiting when the notice comes.
void TLifetime::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    alive_.store(false, std::memory_order_release);
  }
  stopped_.notify_all();
}

bool TLifetime::SleepFor(std::chrono::milliseconds most) const {
  std::unique_lock<std::mutex> guard(lock_);
  stopped_.wait_for(guard, most, [this] { return !Alive(); });
  return Alive();
}

}  // namespace pelmar
