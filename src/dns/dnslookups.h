// TDnsLookups: the questions the DNS server could not answer from the
// cache, resolved apart from the threads that receive queries, so that an
// answer from the cache never waits behind a lookup in progress.
//
//   TDnsLookups(threads, queued, perSource): at most `threads` lookups run
//     at once (threads are started as work comes), at most `queued` wait,
//     and one source has at most `perSource` waiting or running.
//   Submit(source, job): queues the job; false (and nothing queued) when
//     the queue or the source's share is full.
//   Stop() (also run by the destructor): no new jobs; every waiting job is
//     called with `run` false (answer without resolving), and the running
//     ones are waited for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pelmar {

class TDnsLookups {
 public:
  using TJob = std::function<void(bool run)>;

  TDnsLookups(int threads, int queued, int perSource);
  ~TDnsLookups();
  TDnsLookups(const TDnsLookups&) = delete;
  TDnsLookups& operator=(const TDnsLookups&) = delete;

  bool Submit(uint32_t source, TJob job);
  void Stop();

 private:
  struct TQueued {
    uint32_t Source;
    TJob Job;
  };
  void Work();
  void Done(uint32_t source);

  const int maxThreads_;
  const size_t maxQueued_;
  const int perSource_;
  std::mutex lock_;  // guards everything below
  std::condition_variable wake_;
  std::deque<TQueued> queue_;
  std::unordered_map<uint32_t, int> bySource_;  // waiting and running
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace pelmar
