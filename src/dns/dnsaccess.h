// TDnsAccess: whom the DNS server resolves for, and how many answers one
// source gets per second.
//
//   TDnsAccess(hosts, relayTrusted, rateLimit, v6Bits): with host-list tokens in
//     `hosts` (the forms of the relay host lists), exactly those addresses
//     may have names resolved; without, the machine itself and every
//     address `relayTrusted` accepts (the relay rules) may.
//   Recursion(address): whether the server resolves for `address`; others
//     get REFUSED.
//   Admit(address, now): whether one more response may go to `address`:
//     at most `rateLimit` a second (bursts of as many), per source; the
//     machine itself, and everybody when `rateLimit` is 0, are not counted.
// Sources are counted by their PeerGroup of `v6Bits`. Any thread may call
// these.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/hostlist.h"

namespace pelmar {

class TDnsAccess {
 public:
  using TTrust = std::function<bool(const TAddress& address)>;
  using TTime = std::chrono::steady_clock::time_point;

  TDnsAccess(const std::vector<std::string>& hosts, TTrust relayTrusted, int rateLimit,
             int v6Bits = kPeerGroupV6Bits);

  bool Recursion(const TAddress& address) const;
  bool Admit(const TAddress& address, TTime now);
  // An address of one of this machine's interfaces (127.0.0.1 among them).
  bool Local(const TAddress& address) const;

 private:
  // One source's allowance in thousandths of a response.
  struct TBucket {
    TAddress Source;
    int64_t Tokens = 0;
    TTime Stamp{};
  };
  static constexpr size_t kBuckets = 4096;
  static constexpr size_t kStripes = 64;

  TAcl hosts_;
  bool ownHosts_;
  TTrust relayTrusted_;
  std::vector<TAddress> local_;
  int rateLimit_;
  int v6Bits_;
  std::array<TBucket, kBuckets> buckets_{};
  std::array<std::mutex, kStripes> stripes_;
};

}  // namespace pelmar
