// `TLifetime`: whether a running part of the server goes on (the servers of
// one start, the DNS service, one connection worker, the engine's taking of
// new work) and the sleep of its waits, which Stop() ends at once.
//
// Loops ask Alive() between their steps; a loop that waits for time to pass
// sleeps in SleepFor, so that its polling interval is the longest it can
// take to notice a stop, never a fixed pause. Waits on a condition of their
// own look at Alive() after each of their steps.
//
//   Alive(): true from construction (unless made stopped) or Start() to
//     Stop(); cheap, from any thread.
//   Start() / Stop(): the servers start and stop; Stop wakes every SleepFor.
//   SleepFor(most): sleeps for `most` or until Stop(), whichever comes
//     first; returns Alive().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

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

 private:
  std::atomic<bool> alive_;
  mutable std::mutex lock_;
  mutable std::condition_variable stopped_;
};

}  // namespace pelmar
