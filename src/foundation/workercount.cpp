// A count of workers with the wait for the last of them.
#include "foundation/workercount.h"

namespace pelmar {

void TWorkerCount::Add() {
  std::lock_guard<std::mutex> guard(lock_);
  ++count_;
}

// The notice goes out under the lock, so that the waiter, which may destroy
// the count as soon as it sees 0, wakes only after the last touch here.
void TWorkerCount::Done() {
  std::lock_guard<std::mutex> guard(lock_);
  if (--count_ == 0) none_.notify_all();
}

int TWorkerCount::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

void TWorkerCount::WaitNone() const {
  std::unique_lock<std::mutex> guard(lock_);
  none_.wait(guard, [this] { return count_ == 0; });
}

}  // namespace pelmar
