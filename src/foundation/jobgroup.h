// TJobGroup: jobs run on the shared thread pool that their owner waits for.
//
//   Run(job): the job runs on a pool thread, or right here when no thread
//     is to be had.
//   WaitBelow(n): returns once fewer than n of the group's jobs run.
//   Wait(): returns once every job has ended; so does the destructor, so a
//     job may use what its owner holds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace pelmar {

class TJobGroup {
 public:
  TJobGroup() = default;
  ~TJobGroup();
  TJobGroup(const TJobGroup&) = delete;
  TJobGroup& operator=(const TJobGroup&) = delete;

  void Run(std::function<void()> job);
  void WaitBelow(size_t count);
  void Wait() { WaitBelow(1); }

 private:
  void Ended();

  std::mutex lock_;
  std::condition_variable ended_;
  size_t running_ = 0;
};

}  // namespace pelmar
