// TPollLock: a lock whose wait gives up once a watched flag drops (the
// server-alive flag, or a registry's Enabled) or a retry limit is passed,
// so that no thread waits on a lock while the servers stop.
//
//   Acquire(watch, retryLimit): true once taken; false when *watch reads 0
//     or, with retryLimit > 0, after that many waits of kRetryMs each.
//   Release: gives the lock back.
//   TPollLockGuard: holds a TPollLock for a scope when Acquire succeeded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "foundation/lifetime.h"

namespace pelmar {

class TPollLock {
 public:
  static constexpr int kRetryMs = 10;

  // `watch` may be null: then only the retry limit ends the wait.
  bool Acquire(const TLifetime* watch, int retryLimit = 0);
  void Release();

 private:
  std::mutex mutex_;  // guards held_
  std::condition_variable released_;
  bool held_ = false;
};

class TPollLockGuard {
 public:
  TPollLockGuard(TPollLock& lock, const TLifetime* watch, int retryLimit = 0)
      : lock_(lock), held_(lock.Acquire(watch, retryLimit)) {}
  ~TPollLockGuard() {
    if (held_) lock_.Release();
  }
  TPollLockGuard(const TPollLockGuard&) = delete;
  TPollLockGuard& operator=(const TPollLockGuard&) = delete;

  bool Held() const { return held_; }

 private:
  TPollLock& lock_;
  bool held_;
};

}  // namespace pelmar
