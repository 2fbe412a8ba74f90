// Recursion control and the response rate limit; see dnsaccess.h.
#include "dns/dnsaccess.h"

#include <arpa/inet.h>

#include <algorithm>

#include "net/interfaces.h"

namespace pelmar {

TDnsAccess::TDnsAccess(const std::vector<std::string>& hosts, TTrust relayTrusted, int rateLimit,
                       int v6Bits)
    : ownHosts_(!hosts.empty()),
      relayTrusted_(std::move(relayTrusted)),
      local_(InterfaceAddresses()),
      rateLimit_(std::max(rateLimit, 0)),
      v6Bits_(v6Bits) {
  hosts_.SetTokens(hosts);
}

bool TDnsAccess::Local(const TAddress& address) const {
  return std::find(local_.begin(), local_.end(), address) != local_.end();
}

bool TDnsAccess::Recursion(const TAddress& address) const {
  if (ownHosts_) return hosts_.AclMatch(address);
  return Local(address) || (relayTrusted_ && relayTrusted_(address));
}

bool TDnsAccess::Admit(const TAddress& address, TTime now) {
  if (rateLimit_ == 0 || Local(address)) return true;
  const TAddress source = PeerGroup(address, v6Bits_);
  const size_t slot = std::hash<TAddress>{}(source) % kBuckets;
  const int64_t full = int64_t(rateLimit_) * 1000;
  std::lock_guard hold(stripes_[slot % kStripes]);
  TBucket& bucket = buckets_[slot];
  // A slot taken over by another source starts it afresh: sources that
  // share a slot can only ever get more, never fewer, answers.
  if (bucket.Source != source || bucket.Stamp == TTime{}) {
    bucket = TBucket{source, full, now};
  } else {
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - bucket.Stamp).count();
    if (ms > 0) {
      bucket.Tokens = std::min(full, bucket.Tokens + ms * rateLimit_);
      bucket.Stamp = now;
    }
  }
  if (bucket.Tokens < 1000) return false;
  bucket.Tokens -= 1000;
  return true;
}

}  // namespace pelmar
