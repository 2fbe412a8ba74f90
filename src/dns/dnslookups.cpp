// The DNS server's lookup threads; see dnslookups.h.
#include "dns/dnslookups.h"

#include <algorithm>
#include <system_error>

namespace pelmar {

TDnsLookups::TDnsLookups(int threads, int queued, int perSource)
    : maxThreads_(std::max(threads, 1)),
      maxQueued_(size_t(std::max(queued, 1))),
      perSource_(std::max(perSource, 1)) {}

TDnsLookups::~TDnsLookups() { Stop(); }

bool TDnsLookups::Submit(uint32_t source, TJob job) {
  std::unique_lock hold(lock_);
  if (stopping_ || queue_.size() >= maxQueued_) return false;
  int& mine = bySource_[source];
  if (mine >= perSource_) return false;
  ++mine;
  queue_.push_back({source, std::move(job)});
  if (idle_ == 0 && int(threads_.size()) < maxThreads_) {
    try {
      threads_.emplace_back(&TDnsLookups::Work, this);
      ++idle_;
    } catch (const std::system_error&) {
      // The threads there are take the job in their turn.
    }
  }
  hold.unlock();
  wake_.notify_one();
  return true;
}

void TDnsLookups::Done(uint32_t source) {
  auto it = bySource_.find(source);
  if (it != bySource_.end() && --it->second <= 0) bySource_.erase(it);
}

void TDnsLookups::Work() {
  std::unique_lock hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    TQueued next = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    const bool run = !stopping_;
    hold.unlock();
    next.Job(run);
    next.Job = nullptr;  // what it holds goes before the next wait
    hold.lock();
    Done(next.Source);
    ++idle_;
  }
}

void TDnsLookups::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
  // Threads that never started leave their jobs here.
  std::deque<TQueued> left;
  {
    std::lock_guard hold(lock_);
    left.swap(queue_);
  }
  for (TQueued& q : left) q.Job(false);
}

}  // namespace pelmar
