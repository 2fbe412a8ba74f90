// `TLifetime`: whether a running part of the server goes on (the servers of
// one start, the DNS service, one connection worker, the engine's taking of
// new work) and the sleep of its waits, which Stop() ends at once.
//
// Loops ask Alive() between their steps; a loop that waits for time to pass
// sleeps in SleepFor, so that its polling interval is the longest it can
// take to notice a stop, never a fixed pause. A wait on a condition of its
// own holds a TNotice while it waits, so that a stop wakes it too.
//
//   Alive(): true from construction (unless made stopped) or Start() to
//     Stop(); cheap, from any thread.
//   Start() / Stop(): the servers start and stop; Stop wakes every SleepFor.
//   SleepFor(most): sleeps for `most` or until Stop(), whichever comes
//     first; returns Alive().
//   TNotice(life, changed, lock): while it exists, Stop() also wakes the
//     waits on `changed` under `lock` (it takes `lock` on the way, so a
//     waiter that found the lifetime alive is already asleep by then). Made
//     and ended outside `lock`; a null `life` is never stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace pelmar {

class TLifetime {
 public:
  explicit TLifetime(bool alive = true) : alive_(alive) {}
  TLifetime(const TLifetime&) = delete;
  TLifetime& operator=(const TLifetime&) = delete;

  bool Alive() const { return alive_.load(std::memory_order_acquire); }
  void Start();
  void Stop();
  bool SleepFor(std::chrono::milliseconds most) const;

  class TNotice {
   public:
    TNotice(const TLifetime* life, std::condition_variable& changed, std::mutex& lock);
    ~TNotice();
    TNotice(const TNotice&) = delete;
    TNotice& operator=(const TNotice&) = delete;

   private:
    friend class TLifetime;
    const TLifetime* life_;
    std::condition_variable& changed_;
    std::mutex& lock_;
  };

 private:
  std::atomic<bool> alive_;
  mutable std::mutex lock_;  // guards notices_
  mutable std::condition_variable stopped_;
  mutable std::vector<TNotice*> notices_;
};

}  // namespace pelmar
