// Round-trip times of the name servers. See dnsservertimes.h.
#include "dns/dnsservertimes.h"

#include <algorithm>

namespace pelmar {

// An empty clock means the steady clock. Each time compared in this class comes from clock_, so a
// caller's own clock decides what counts as recent.
TServerTimes::TServerTimes(TClock clock)
    : clock_(clock ? std::move(clock) : TClock([] { return std::chrono::steady_clock::now(); })),
      random_(std::random_device{}()) {}

// Forgetting happens on lookup: an entry found with news older than kForget is erased and reported
// as unknown. The pointer holds only under the lock and until that entry is erased.
TServerTimes::TServer* TServerTimes::Find(const TAddress& address, TTime now) {
  auto it = servers_.find(address);
  if (it == servers_.end()) return nullptr;
  if (now - it->second.News > kForget) {
    servers_.erase(it);
    return nullptr;
  }
  return &it->second;
}

// A new entry starts with an Rtt of zero, not kUnknown, so the callers check with Find beforehand
// whether the address was known and set the estimate themselves.
TServerTimes::TServer& TServerTimes::Note(const TAddress& address, TTime now) {
  if (TServer* known = Find(address, now)) return *known;
  if (servers_.size() >= kMaxServers) {
    std::erase_if(servers_, [&](const auto& entry) { return now - entry.second.News > kForget; });
    // Still full of servers in use: all is learnt anew, at the cost of one
    // pass for kMaxServers new ones rather than a pass for each.
    if (servers_.size() >= kMaxServers) servers_.clear();
  }
  return servers_[address];
}

// With two time-outs in a row, the last 1 s ago, a server that answered 3 s ago is still up; had
// it answered 6 s ago, it would be down.
bool TServerTimes::Down(const TServer& server, TTime now) const {
  return server.TimeOuts >= kDownAfter && now - server.News < kRecheck &&
         (!server.LastAnswer || now - *server.LastAnswer >= kRecheck);
}

// The list comes back empty when every address in it is down, so a caller must be ready for that.
void TServerTimes::Order(std::vector<TAddress>& addresses) {
  struct TChoice {
    TAddress Address;
    TDuration Rtt;
  };
  std::vector<TChoice> choices;
  choices.reserve(addresses.size());
  const TTime now = clock_();
  std::lock_guard hold(lock_);
  for (const TAddress& address : addresses) {
    TServer* known = Find(address, now);
    if (known != nullptr && Down(*known, now)) continue;
    // A server that was down is due for a probe: this lookup asks it, and
    // the others keep away until it is over.
    if (known != nullptr && known->TimeOuts >= kDownAfter) known->News = now;
    choices.push_back({address, known != nullptr ? known->Rtt : TDuration(kUnknown)});
  }
  std::stable_sort(choices.begin(), choices.end(),
                   [](const TChoice& a, const TChoice& b) { return a.Rtt < b.Rtt; });
  if (!choices.empty()) {
    const TDuration best = choices.front().Rtt;
    // For a best time of 8 ms the limit is 18 ms, from the band; for 40 ms it is 60 ms, from the
    // half. The two meet at 20 ms.
    const TDuration limit = std::max<TDuration>(best + kBand, best + best / 2);
    const auto alike = std::find_if(choices.begin(), choices.end(),
                                    [&](const TChoice& c) { return c.Rtt > limit; });
    std::shuffle(choices.begin(), alike, random_);
    // The count goes up even when all choices are alike and there is none to explore.
    if (++orderings_ % kExploreEvery == 0 && alike != choices.end()) {
      std::uniform_int_distribution<size_t> pick(size_t(alike - choices.begin()),
                                                 choices.size() - 1);
      const auto chosen = choices.begin() + std::ptrdiff_t(pick(random_));
      // Moves the chosen server to the front and the ones before it back by one, their order kept.
      std::rotate(choices.begin(), chosen, chosen + 1);
    }
  }
  addresses.clear();
  for (const TChoice& c : choices) addresses.push_back(c.Address);
}

void TServerTimes::Answered(const TAddress& address, TDuration roundTrip) {
  const TTime now = clock_();
  std::lock_guard hold(lock_);
  // Must come before Note, which makes the missing entry.
  const bool fresh = Find(address, now) == nullptr;
  // An estimate of 40 ms and a measurement of 80 ms give 45 ms.
  TServer& server = Note(address, now);
  // A server back from time-outs starts again from what it takes now.
  server.Rtt = fresh || server.TimeOuts > 0 ? roundTrip : server.Rtt + (roundTrip - server.Rtt) / 8;
  server.TimeOuts = 0;
  server.News = now;
  server.LastAnswer = now;
}

void TServerTimes::TimedOut(const TAddress& address) {
  const TTime now = clock_();
  std::lock_guard hold(lock_);
  const bool fresh = Find(address, now) == nullptr;
  TServer& server = Note(address, now);
  const TDuration base = fresh ? TDuration(kUnknown) : server.Rtt;
  // The result is at least kUnknown: 20 ms becomes 100 ms, not 40. A new address goes to 200 ms,
  // then 400, 800, 1600 and 3000.
  server.Rtt = std::min<TDuration>(std::max<TDuration>(base * 2, kUnknown), kMaxRtt);
  ++server.TimeOuts;
  server.News = now;
}

// Reading needs the lock too, as Find may erase the entry.
TServerTimes::TDuration TServerTimes::Estimate(const TAddress& address) {
  std::lock_guard hold(lock_);
  const TServer* known = Find(address, clock_());
  return known != nullptr ? known->Rtt : TDuration(kUnknown);
}

}  // namespace pelmar
