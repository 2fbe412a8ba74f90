// TJobGroup: a count of running jobs under a lock.
#include "foundation/jobgroup.h"

#include "foundation/threadpool.h"

namespace pelmar {

TJobGroup::~TJobGroup() { Wait(); }

void TJobGroup::Run(std::function<void()> job) {
  {
    std::lock_guard guard(lock_);
    ++running_;
  }
  // What the job holds goes before it counts as ended: its owner may go then.
  if (TThreadPool::Shared().Run([this, job]() mutable {
        job();
        job = nullptr;
        Ended();
      }))
    return;
  job();
  Ended();
}

void TJobGroup::WaitBelow(size_t count) {
  std::unique_lock guard(lock_);
  ended_.wait(guard, [&] { return running_ < count; });
}

void TJobGroup::Ended() {
  // Notified under the lock: once the count is 0 the group may go.
  std::lock_guard guard(lock_);
  --running_;
  ended_.notify_all();
}

}  // namespace pelmar
