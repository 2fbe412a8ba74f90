// TServerTimes: what the resolver has learnt of each name server address
// it asked: how fast it answers (a smoothed round-trip time) and whether it
// stopped answering. The servers of a zone are asked fastest first.
//
//   Order(addresses): sorts the servers of one zone for asking: the fastest
//     first, those about as fast as it (within kBand, or half its time
//     again) in a random order among themselves so that the load spreads,
//     the rest by their times. An address never asked counts kUnknown, so
//     it gets its turn soon. Now and then (one ordering in kExploreEvery)
//     one of the others goes first, so that a server that got faster is
//     measured again. An address that is down (kDownAfter time-outs in a
//     row, the last less than kRecheck ago, and no answer for kRecheck:
//     a busy server that lost a few datagrams still answers the others)
//     leaves the list; once kRecheck has passed one ordering takes it
//     again, as a probe, and it stays down for the others until the probe
//     is over.
//   Answered(address, roundTrip): the estimate moves an eighth of the way
//     to the new measurement (the first one sets it); the time-outs end.
//   TimedOut(address): the estimate doubles (up to kMaxRtt) and the
//     time-outs in a row go up by one.
//   Estimate(address): the time an address is expected to take.
//
// What is known of an address is forgotten kForget after its last news, so
// that a server that has changed is measured anew; at most kMaxServers are
// known (when that many are in use, all are forgotten at once). Any thread
// may call these.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "net/address.h"

namespace pelmar {

class TServerTimes {
 public:
  using TTime = std::chrono::steady_clock::time_point;
  using TDuration = std::chrono::steady_clock::duration;
  using TClock = std::function<TTime()>;

  static constexpr std::chrono::milliseconds kUnknown{100};
  static constexpr std::chrono::milliseconds kBand{10};
  static constexpr std::chrono::milliseconds kMaxRtt{3000};
  static constexpr int kExploreEvery = 20;
  static constexpr int kDownAfter = 2;
  static constexpr std::chrono::seconds kRecheck{5};
  static constexpr std::chrono::minutes kForget{15};
  static constexpr size_t kMaxServers = 20000;

  explicit TServerTimes(TClock clock = {});

  void Order(std::vector<TAddress>& addresses);
  void Answered(const TAddress& address, TDuration roundTrip);
  void TimedOut(const TAddress& address);
  TDuration Estimate(const TAddress& address);

 private:
  struct TServer {
    TDuration Rtt{};
    int TimeOuts = 0;  // in a row
    TTime News{};      // of the last answer or time-out; a probe sets it too
    std::optional<TTime> LastAnswer;
  };
  // Under the lock: the known entry of `address`, none when forgotten.
  TServer* Find(const TAddress& address, TTime now);
  // Under the lock: the entry for news of `address`, made when missing.
  TServer& Note(const TAddress& address, TTime now);
  bool Down(const TServer& server, TTime now) const;

  TClock clock_;
  std::mutex lock_;  // guards the rest
  std::unordered_map<TAddress, TServer> servers_;
  std::minstd_rand random_;
  unsigned orderings_ = 0;
};

}  // namespace pelmar
