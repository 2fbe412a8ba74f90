// The DNS server's lookup threads; see dnslookups.h.
#include "dns/dnslookups.h"

#include <algorithm>
#include <system_error>

#include "foundation/asciicase.h"

namespace pelmar {

namespace {

// The zone the job of this lookup thread counts in, for Asking.
struct TCurrentJob {
  const TDnsLookups* Owner = nullptr;
  std::string* Zone = nullptr;
  TDnsLookups::TTime Started{};
};
thread_local TCurrentJob tCurrent;

}  // namespace

TDnsLookups::TDnsLookups(int threads, int queued, int perSource, TZoneOf zoneOf, int perZone,
                         TClock clock)
    : maxThreads_(std::max(threads, 1)),
      maxQueued_(size_t(std::max(queued, 1))),
      perSource_(std::max(perSource, 1)),
      zoneOf_(std::move(zoneOf)),
      perZone_(std::max(perZone, 1)),
      clock_(clock ? std::move(clock) : TClock(std::chrono::steady_clock::now)) {}

TDnsLookups::~TDnsLookups() { Stop(); }

bool TDnsLookups::Submit(const TAddress& source, std::string name, TJob job) {
  std::unique_lock hold(lock_);
  if (stopping_ || queue_.size() + waitingAside_ >= maxQueued_) return false;
  int& mine = bySource_[source];
  if (mine >= perSource_) return false;
  ++mine;
  queue_.push_back({source, std::move(name), std::move(job)});
  Staff();
  return true;
}

void TDnsLookups::Staff() {
  // A burst gets a thread per job up to the bound, not one for all of it.
  if (queue_.size() > size_t(idle_) && int(threads_.size()) < maxThreads_) {
    try {
      threads_.emplace_back(&TDnsLookups::Work, this);
      ++idle_;
    } catch (const std::system_error&) {
      // The threads there are take the job in their turn.
    }
  }
  wake_.notify_one();
}

void TDnsLookups::Asking(const std::string& zone) {
  if (tCurrent.Owner != this || tCurrent.Zone == nullptr || tCurrent.Zone->empty()) return;
  std::string lowered = AsciiLower(zone);
  std::lock_guard hold(lock_);
  std::string& mine = *tCurrent.Zone;
  if (lowered.empty() || lowered == mine || stopping_) return;
  zones_[lowered].Running.insert(tCurrent.Started);
  LeaveZone(mine, tCurrent.Started, std::nullopt);
  mine = std::move(lowered);
  if (!queue_.empty()) Staff();
}

void TDnsLookups::Done(const TAddress& source) {
  auto it = bySource_.find(source);
  if (it != bySource_.end() && --it->second <= 0) bySource_.erase(it);
}

bool TDnsLookups::EnterZone(std::string& zone, TTime started, TQueued& job, bool& refused) {
  refused = false;
  if (stopping_) zone.clear();  // it is answered unresolved and counts nowhere
  if (zone.empty()) return true;
  TZone& z = zones_[zone];
  const int beyond = int(z.Running.size()) - perZone_;
  if (beyond < 0 || beyond < QuickLately(zone, started)) {
    z.Running.insert(started);
    return true;
  }
  if (z.Waiting.size() >= kWaitingPerZone) {
    refused = true;
    return false;
  }
  z.Waiting.push_back(std::move(job));
  ++waitingAside_;
  return false;
}

int TDnsLookups::QuickLately(const std::string& zone, TTime now) {
  auto it = quick_.find(zone);
  if (it == quick_.end()) return 0;
  std::deque<TTime>& ends = it->second;
  while (!ends.empty() && now - ends.front() > kQuickWindow) ends.pop_front();
  if (ends.empty()) {
    quick_.erase(it);
    return 0;
  }
  return int(ends.size());
}

void TDnsLookups::LeaveZone(const std::string& zone, TTime started, std::optional<TTime> finished) {
  auto it = zones_.find(zone);
  if (it == zones_.end()) return;
  TZone& z = it->second;
  auto mine = z.Running.find(started);
  if (mine != z.Running.end()) z.Running.erase(mine);
  if (finished) {
    if (*finished - started < kQuickLookup) {
      if (quick_.size() >= kQuickZones && quick_.count(zone) == 0) quick_.clear();
      std::deque<TTime>& ends = quick_[zone];
      ends.push_back(*finished);
      if (int(ends.size()) > maxThreads_) ends.pop_front();
    } else {
      quick_.erase(zone);
    }
  }
  if (!z.Waiting.empty()) {
    // It asks for its zone again when taken: the cache may know a closer one by now.
    queue_.push_front(std::move(z.Waiting.front()));
    z.Waiting.pop_front();
    --waitingAside_;
  }
  if (z.Running.empty() && z.Waiting.empty()) zones_.erase(it);
}

void TDnsLookups::Work() {
  std::unique_lock hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    TQueued next = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    std::string zone;
    if (zoneOf_ && !stopping_) {
      hold.unlock();
      // As the cache compares names: a question's letters in either case
      // count in one zone.
      zone = AsciiLower(zoneOf_(next.Name));
      hold.lock();
    }
    bool refused = false;
    const TTime started = clock_();
    const bool entered = EnterZone(zone, started, next, refused);
    if (!entered && !refused) {  // set aside until its zone has room
      ++idle_;
      continue;
    }
    const bool run = entered && !stopping_;
    hold.unlock();
    tCurrent = {this, &zone, started};
    next.Job(run);
    tCurrent = {};
    next.Job = nullptr;  // what it holds goes before the next wait
    const TTime finished = clock_();
    hold.lock();
    Done(next.Source);
    if (entered && !zone.empty()) LeaveZone(zone, started, finished);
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
  // Threads that never started, and zones that had no room, leave their jobs here.
  std::deque<TQueued> left;
  {
    std::lock_guard hold(lock_);
    left.swap(queue_);
    for (auto& [name, zone] : zones_)
      for (TQueued& q : zone.Waiting) left.push_back(std::move(q));
    zones_.clear();
    waitingAside_ = 0;
  }
  for (TQueued& q : left) q.Job(false);
}

}  // namespace pelmar
