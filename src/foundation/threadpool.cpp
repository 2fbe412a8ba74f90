// TThreadPool: a hand-over queue read by the parked threads.
#include "foundation/threadpool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace pelmar {

struct TThreadPool::TState {
  std::mutex Lock;
  std::condition_variable Handed;
  std::deque<std::function<void()>> Jobs;  // handed over, not yet taken
  size_t Parked = 0;
  bool Stopping = false;
};

TThreadPool::TThreadPool() : state_(std::make_shared<TState>()) {}

TThreadPool::~TThreadPool() {
  std::lock_guard guard(state_->Lock);
  state_->Stopping = true;
  state_->Handed.notify_all();
}

bool TThreadPool::Run(std::function<void()> job) {
  {
    std::lock_guard guard(state_->Lock);
    // Each parked thread takes one job: hand over only to one not yet claimed.
    if (!state_->Stopping && state_->Parked > state_->Jobs.size()) {
      state_->Jobs.push_back(std::move(job));
      state_->Handed.notify_one();
      return true;
    }
  }
  try {
    std::thread(&TThreadPool::Loop, state_, std::move(job)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

int TThreadPool::Parked() const {
  std::lock_guard guard(state_->Lock);
  return static_cast<int>(state_->Parked);
}

TThreadPool& TThreadPool::Shared() {
  static TThreadPool pool;
  static const bool forked = [] {
    return pthread_atfork(nullptr, nullptr, [] { pool.AfterFork(); }) == 0;
  }();
  (void)forked;
  return pool;
}

void TThreadPool::AfterFork() {
  // The parent's parked threads, which this process doesn't have, keep
  // their share of the old state: it is never torn down under them here.
  state_ = std::make_shared<TState>();
}

void TThreadPool::Loop(const std::shared_ptr<TState>& state, std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;  // what the job holds goes before the thread waits
    std::unique_lock guard(state->Lock);
    if (state->Stopping || state->Parked >= static_cast<size_t>(kMaxParked)) return;
    ++state->Parked;
    state->Handed.wait_for(guard, kIdle, [&] { return !state->Jobs.empty() || state->Stopping; });
    --state->Parked;
    if (state->Jobs.empty()) return;
    job = std::move(state->Jobs.front());
    state->Jobs.pop_front();
  }
}

}  // namespace pelmar
