// The cache of validated denial records; see dnssecdenialcache.h.
#include "dns/dnssecdenialcache.h"

#include <algorithm>
#include <mutex>

#include "dns/dnsquery.h"
#include "foundation/asciicase.h"

namespace pelmar {

namespace {

// The entry at or before `key`; in a ring, the last one before the first.
template <typename Map, typename Key>
typename Map::const_iterator AtOrBefore(const Map& map, const Key& key) {
  // An entry equal to the key counts, since upper_bound stops just past it. With the keys 10, 20
  // and 30, a search for 20 or 25 gives 20, and one for 5 wraps to 30, because the last denial
  // record of a zone spans the end of the order back to its start.
  auto it = map.upper_bound(key);
  if (it == map.begin()) return map.empty() ? map.end() : std::prev(map.end());
  return std::prev(it);
}

}  // namespace

TDenialCache::TDenialCache(size_t maxRecords, TClock clock)
    : maxRecords_(std::max<size_t>(maxRecords, 1)),
      clock_(clock ? std::move(clock) : TClock([] { return std::chrono::steady_clock::now(); })) {}

void TDenialCache::Add(const TDenialSet& set, int32_t ttl) {
  // A set without records or a TTL of zero or less leaves the cache as it was.
  if (set.Empty() || ttl <= 0) return;
  const auto expires = clock_() + std::chrono::seconds(ttl);
  std::unique_lock hold(lock_);
  if (count_ + set.Nsec.size() + set.Nsec3.size() > maxRecords_) MakeRoom();
  for (const TNsec& n : set.Nsec) {
    // A newer record for the same owner replaces the old one with its expiry; count_ grows only
    // when the key is new, so it stays equal to the number of entries.
    auto [it, added] = nsec_.insert_or_assign(CanonicalKey(n.Owner), TKept<TNsec>{n, expires});
    if (added) ++count_;
  }
  for (const TNsec3& n : set.Nsec3) {
    auto [it, added] =
        nsec3_[AsciiLower(n.Zone)].insert_or_assign(n.Hash, TKept<TNsec3>{n, expires});
    if (added) ++count_;
  }
}

void TDenialCache::MakeRoom() {
  const auto now = clock_();
  std::erase_if(nsec_, [now](const auto& kept) { return kept.second.Expires <= now; });
  for (auto& [zone, records] : nsec3_)
    std::erase_if(records, [now](const auto& kept) { return kept.second.Expires <= now; });
  // Zones left without records must go as well, or their empty maps would pile up outside count_.
  std::erase_if(nsec3_, [](const auto& zone) { return zone.second.empty(); });
  count_ = nsec_.size();
  for (const auto& [zone, records] : nsec3_) count_ += records.size();
  if (count_ < maxRecords_) return;
  nsec_.clear();
  nsec3_.clear();
  count_ = 0;
}

void TDenialCache::NsecNear(const std::string& name, std::chrono::steady_clock::time_point now,
                            TDenialSet& out) const {
  // An expired entry is passed over but not erased, as Find holds the lock only as a reader;
  // MakeRoom removes it later.
  auto it = AtOrBefore(nsec_, CanonicalKey(name));
  if (it != nsec_.end() && it->second.Expires > now) out.Nsec.push_back(it->second.Record);
}

TProof TDenialCache::Find(const std::string& qname, uint16_t qtype) const {
  const auto now = clock_();
  std::shared_lock hold(lock_);
  TDenialSet set;
  if (!nsec_.empty()) {
    NsecNear(qname, now, set);
    // For a.b. this looks near *.b. and then *. and stops there; for the root the loop does not
    // run.
    for (std::string above = qname; above != ".";) {
      above = ParentName(above);
      NsecNear(above == "." ? "*." : "*." + above, now, set);
    }
  }
  // NSEC3: the records around the hashes of the name, of each name above
  // it in its zone, and of the wildcards below those.
  for (std::string zone = AsciiLower(qname);; zone = ParentName(zone)) {
    auto found = nsec3_.find(zone);
    if (found != nsec3_.end() && !found->second.empty()) {
      const TNsec3s& records = found->second;
      // Hashes compare only under the same salt and iterations, so the first record's parameters
      // serve for the whole zone.
      const TNsec3& any = records.begin()->second.Record;
      auto take = [&](const std::string& name) {
        auto it = AtOrBefore(records, Nsec3Hash(name, any.Salt, any.Iterations));
        if (it != records.end() && it->second.Expires > now) set.Nsec3.push_back(it->second.Record);
      };
      // Above the limit nothing is hashed and the zone adds no NSEC3 records.
      if (any.Iterations <= kMaxNsec3Iterations) {
        for (std::string name = qname; InZone(name, zone); name = ParentName(name)) {
          take(name);
          take(name == "." ? "*." : "*." + name);
          if (name == "." || AsciiLower(name) == zone) break;
        }
      }
      // The closest enclosing zone with records decides; zones further up are not looked at.
      break;
    }
    if (zone == ".") break;
  }
  if (set.Empty()) return TProof::Failed;
  const TProof proof = Prove(set, qname, qtype);
  return proof == TProof::NoName || proof == TProof::NoData || proof == TProof::Delegation
             ? proof
             : TProof::Failed;
}

}  // namespace pelmar
