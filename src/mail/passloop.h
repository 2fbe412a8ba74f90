// TPassLoop: the scheduling loop the queue thread and the auto-receive
// scheduler share. Its thread runs 15-second turns: each turn starts with a
// pass by interval while the data directory has no time-of-day schedule, or
// with a scheduled pass when the schedule says a listed time has come; the
// wait that ends the turn ends at once when the server stops or, while no
// schedule exists, when a pass is asked for. "The server stops" is the
// engine's serving flag (TMail::Serving) dropping: at a stop, and for the
// former engine at a reload. The derived class says what a pass does, and
// what the loop's thread does whenever it wakes between and during passes
// (Serve).
//
//   Start(): runs the loop on a thread of its own; false when the thread
//     can't be started.
//   RequestPass(): asks for an immediate pass; the waiting loop wakes at once
//     (the derived pass takes the request with TakeRequest).
//   Wake(): has the waiting loop serve at once.
//   Scheduled(): whether the data directory has a time-of-day schedule (read
//     once, when the loop is made).
//   JoinLoop(): until the loop has ended (the caller clears the serving flag
//     first). A derived class calls it first in its destructor, so that the
//     loop never runs into a half-destroyed object.
//   WaitWhile(more): waits while `more` holds and the server runs; `more`
//     is checked under lock_, at each wake and every kPollMs, and a stop
//     ends the wait at once.
//   WaitServing(done): the same until `done` holds, calling Serve (without
//     lock_) each time it wakes: after Wake(), and every kPollMs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/lifetime.h"
#include "mail/mailservices.h"

namespace pelmar {

class TCron;
class TMail;

class TPassLoop : public TMailWorker {
 public:
  // 150 steps of 100 ms make one turn of the loop.
  static constexpr int kTurnMs = 15000;
  static constexpr int kPollMs = 100;

  // `turnMs`: the length of a turn; tests take longer ones, to tell what a
  // turn does from what happens between turns.
  explicit TPassLoop(TMail& mail, int turnMs = kTurnMs);
  ~TPassLoop() override;
  TPassLoop(const TPassLoop&) = delete;
  TPassLoop& operator=(const TPassLoop&) = delete;

  bool Start();
  void RequestPass() final;

 protected:
  // The pass of a turn while no schedule exists, and the pass at a
  // scheduled time.
  virtual void IntervalPass() = 0;
  virtual void ScheduledPass() = 0;
  virtual void Serve() {}

  // Whether a pass was asked for since the last call.
  bool TakeRequest() { return request_.exchange(0) != 0; }
  void Wake();
  bool Scheduled() const;
  void JoinLoop();

  template <typename Pred>
  void WaitWhile(Pred more) {
    const TLifetime::TNotice notice(alive_, changed_, lock_);
    std::unique_lock<std::mutex> guard(lock_);
    while (alive_->Alive() && more()) changed_.wait_for(guard, std::chrono::milliseconds(kPollMs));
  }

  template <typename Pred>
  void WaitServing(Pred done) {
    const TLifetime::TNotice notice(alive_, changed_, lock_);
    for (;;) {
      Serve();
      std::unique_lock<std::mutex> guard(lock_);
      if (!alive_->Alive() || done()) return;
      changed_.wait_for(guard, std::chrono::milliseconds(kPollMs),
                        [this] { return woken_ || !alive_->Alive(); });
      woken_ = false;
    }
  }

  TLifetime* alive_;
  std::mutex lock_;  // with changed_: the waits of the loop and of its passes
  std::condition_variable changed_;

 private:
  void Loop();

  const std::chrono::milliseconds turn_;
  std::unique_ptr<TCron> cron_;
  std::atomic<int> request_{0};
  bool woken_ = false;  // under lock_
  std::thread thread_;
};

}  // namespace pelmar
