// TThreadPool: threads that run one job after another.
//
// Starting a thread costs a clone, and its end unmaps its stack, which
// interrupts every processor that runs another thread of this program. A
// job handed to Run goes to a parked thread when one waits, else to a new
// thread. After its job a thread waits for the next one up to kIdle, then
// ends; at most kMaxParked wait at once, so a burst leaves no crowd behind.
//
//   Run(job): false when no thread could be had; the job did not run then.
//   Shared(): the pool of the program.
// A pool that goes ends its parked threads; running jobs end on their own
// (the threads keep the pool's state until then). A child process made by
// fork starts the shared pool afresh: the parent's parked threads are not
// in it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace pelmar {

class TThreadPool {
 public:
  static constexpr int kMaxParked = 64;
  static constexpr std::chrono::seconds kIdle{10};

  TThreadPool();
  ~TThreadPool();
  TThreadPool(const TThreadPool&) = delete;
  TThreadPool& operator=(const TThreadPool&) = delete;

  bool Run(std::function<void()> job);
  // Threads waiting for a job.
  int Parked() const;

  static TThreadPool& Shared();

 private:
  struct TState;
  void AfterFork();
  static void Loop(const std::shared_ptr<TState>& state, std::function<void()> job);

  std::shared_ptr<TState> state_;
};

}  // namespace pelmar
