// TDenialCache: validated NSEC and NSEC3 records, kept to answer other names
// and types they prove absent without asking a server (the aggressive use of
// RFC 8198).
//
//   Add(set, ttl): keeps the records of `set` (validated) for `ttl` seconds.
//   Find(qname, qtype): what the records kept prove about the question
//     (Prove of dnssecdenial.h over the records next to the name and to the
//     wildcards above it in canonical or hash order); NoName, NoData or
//     Delegation, else Failed (an opt-out span proves nothing here).
//
// At most `maxRecords` records are kept: once full, the expired ones go,
// and when none has, all of them. Any thread may call these.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dns/dnssecdenial.h"

namespace pelmar {

class TDenialCache {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr size_t kDefaultMaxRecords = 65536;

  explicit TDenialCache(size_t maxRecords = kDefaultMaxRecords, TClock clock = {});

  void Add(const TDenialSet& set, int32_t ttl);
  TProof Find(const std::string& qname, uint16_t qtype) const;

 private:
  template <typename T>
  struct TKept {
    T Record;
    std::chrono::steady_clock::time_point Expires;
  };
  using TNsecs = std::map<std::string, TKept<TNsec>>;             // by CanonicalKey of the owner
  using TNsec3s = std::map<std::vector<uint8_t>, TKept<TNsec3>>;  // by hash

  void MakeRoom();
  void NsecNear(const std::string& name, std::chrono::steady_clock::time_point now,
                TDenialSet& out) const;

  const size_t maxRecords_;
  TClock clock_;
  mutable std::shared_mutex lock_;  // guards the rest
  TNsecs nsec_;
  std::map<std::string, TNsec3s> nsec3_;  // by zone, lower case
  size_t count_ = 0;
};

}  // namespace pelmar
