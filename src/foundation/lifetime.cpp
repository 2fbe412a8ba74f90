// The alive mark and the sleep that a stop cuts short.
#include "foundation/lifetime.h"

#include <algorithm>

namespace pelmar {

void TLifetime::Start() { alive_.store(true, std::memory_order_release); }

// The mark changes under the lock, so that a sleeper that has just found
// it alive is already waiting when the notice comes.
void TLifetime::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    alive_.store(false, std::memory_order_release);
    for (TNotice* notice : notices_) {
      { std::lock_guard<std::mutex> waiter(notice->lock_); }
      notice->changed_.notify_all();
    }
  }
  stopped_.notify_all();
}

bool TLifetime::SleepFor(std::chrono::milliseconds most) const {
  std::unique_lock<std::mutex> guard(lock_);
  stopped_.wait_for(guard, most, [this] { return !Alive(); });
  return Alive();
}

TLifetime::TNotice::TNotice(const TLifetime* life, std::condition_variable& changed,
                            std::mutex& lock)
    : life_(life), changed_(changed), lock_(lock) {
  if (life_ == nullptr) return;
  std::lock_guard<std::mutex> guard(life_->lock_);
  life_->notices_.push_back(this);
}

TLifetime::TNotice::~TNotice() {
  if (life_ == nullptr) return;
  std::lock_guard<std::mutex> guard(life_->lock_);
  auto& notices = life_->notices_;
  notices.erase(std::find(notices.begin(), notices.end(), this));
}

}  // namespace pelmar
