// TPassLoop: the scheduling loop the queue thread and the auto-receive
// scheduler share. Its thread runs 15-second turns: each turn starts with a
// pass by interval while the data directory has no time-of-day schedule, or
// with a scheduled pass when the schedule says a listed time has come; the
// wait that ends the turn ends at once when the server stops or, while no
// schedule exists, when a pass is asked for. The derived class says what a
// pass does.
//
//   Start(): runs the loop on a thread of its own; false when the thread
//     can't be started.
//   RequestPass(): asks for an immediate pass; the waiting loop wakes at once
//     (the derived pass takes the request with TakeRequest).
//   JoinLoop(): until the loop has ended (the caller clears the alive flag
//     first). A derived class calls it first in its destructor, so that the
//     loop never runs into a half-destroyed object.
//   WaitWhile(more): waits, in kPollMs steps, while `more` holds and the
//     server runs; `more` is checked under lock_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mail/mailservices.h"

namespace pelmar {

class TMail;

class TPassLoop : public TMailWorker {
 public:
  // 150 steps of 100 ms make one turn of the loop.
  static constexpr int kTurnMs = 15000;
  static constexpr int kPollMs = 100;

  explicit TPassLoop(TMail& mail);
  TPassLoop(const TPassLoop&) = delete;
  TPassLoop& operator=(const TPassLoop&) = delete;

  bool Start();
  void RequestPass() final;

 protected:
  // The pass of a turn while no schedule exists, and the pass at a
  // scheduled time.
  virtual void IntervalPass() = 0;
  virtual void ScheduledPass() = 0;

  // Whether a pass was asked for since the last call.
  bool TakeRequest() { return request_.exchange(0) != 0; }
  void JoinLoop();

  template <typename Pred>
  void WaitWhile(Pred more) {
    std::unique_lock<std::mutex> guard(lock_);
    while (alive_->load() && more()) changed_.wait_for(guard, std::chrono::milliseconds(kPollMs));
  }

  std::atomic<int>* alive_;
  std::mutex lock_;  // with changed_: the waits of the loop and of its passes
  std::condition_variable changed_;

 private:
  void Loop();

  TMail& engine_;
  std::atomic<int> request_{0};
  std::thread thread_;
};

}  // namespace pelmar
