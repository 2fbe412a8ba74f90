// TDnsLookups: the questions the DNS server could not answer from the
// cache, resolved apart from the threads that receive queries, so that an
// answer from the cache never waits behind a lookup in progress.
//
//   TDnsLookups(threads, queued, perSource, zoneOf, perZone): at most
//     `threads` lookups run at once (threads are started as work comes), at
//     most `queued` wait, and one source has at most `perSource` waiting or
//     running. `zoneOf`, when set, names the zone a question's lookup asks
//     (the closest one the cache knows, looked up as the lookup starts; ""
//     for none): at most `perZone` lookups of one zone run at once, and the
//     rest wait aside, at most kWaitingPerZone of them, without holding a
//     thread; one more is answered without resolving. So one zone whose
//     servers stall can't take every thread from the others. Beyond the
//     bound a zone may run one more lookup for each of its lookups that took
//     less than kQuickLookup and ended within the last kQuickWindow, so a
//     zone whose servers answer at once may have every thread, and one that
//     stalls no more than its bound (a slow lookup forgets the quick ones).
//   Submit(source, name, job): queues the job; false (and nothing queued)
//     when the queue or the source's share is full. `source` is what the
//     asking peer counts as (its PeerGroup).
//   Asking(zone): called on a lookup thread as the lookup goes on to ask
//     the servers of `zone` (a referral, a name server's address): the job
//     counts there from now on, so the zones that hold threads are the ones
//     whose servers are waited for. It never stops the lookup; the bound
//     applies as jobs start. Does nothing on other threads.
//   Stop() (also run by the destructor): no new jobs; every waiting job is
//     called with `run` false (answer without resolving), and the running
//     ones are waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/address.h"

namespace pelmar {

class TDnsLookups {
 public:
  using TJob = std::function<void(bool run)>;
  using TZoneOf = std::function<std::string(const std::string& name)>;
  using TTime = std::chrono::steady_clock::time_point;
  using TClock = std::function<TTime()>;
  static constexpr size_t kWaitingPerZone = 256;
  static constexpr std::chrono::milliseconds kQuickLookup{250};
  static constexpr std::chrono::seconds kQuickWindow{1};
  static constexpr size_t kQuickZones = 4096;  // remembered at most

  TDnsLookups(int threads, int queued, int perSource, TZoneOf zoneOf = {}, int perZone = 0,
              TClock clock = {});
  ~TDnsLookups();
  TDnsLookups(const TDnsLookups&) = delete;
  TDnsLookups& operator=(const TDnsLookups&) = delete;

  bool Submit(const TAddress& source, std::string name, TJob job);
  void Asking(const std::string& zone);
  void Stop();

 private:
  struct TQueued {
    TAddress Source;
    std::string Name;
    TJob Job;
  };
  struct TZone {
    std::multiset<TTime> Running;  // when each running lookup began
    std::deque<TQueued> Waiting;
  };
  void Work();
  // Under the lock: true when `job`, begun at `started`, may run now,
  // counted in `zone` unless that was cleared; otherwise it was set aside,
  // or (with `refused` set) has to be answered unresolved.
  bool EnterZone(std::string& zone, TTime started, TQueued& job, bool& refused);
  // Under the lock: the zone's quick lookups that ended within kQuickWindow.
  int QuickLately(const std::string& zone, TTime now);
  // Under the lock: the lookup begun at `started` leaves the zone (having
  // finished at `finished`, when it did), and the zone's next waiting job
  // goes to the front of the queue.
  void LeaveZone(const std::string& zone, TTime started, std::optional<TTime> finished);
  void Done(const TAddress& source);
  // Under the lock: a thread for the jobs queued, waking an idle one or
  // starting one more up to the bound.
  void Staff();

  const int maxThreads_;
  const size_t maxQueued_;
  const int perSource_;
  const TZoneOf zoneOf_;
  const int perZone_;
  const TClock clock_;
  std::mutex lock_;  // guards everything below
  std::condition_variable wake_;
  std::deque<TQueued> queue_;
  std::unordered_map<TAddress, int> bySource_;  // waiting and running
  std::unordered_map<std::string, TZone> zones_;
  // When the zone's latest quick lookups ended, at most maxThreads_ of them.
  std::unordered_map<std::string, std::deque<TTime>> quick_;
  size_t waitingAside_ = 0;  // in zones_, counted against maxQueued_
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace pelmar
