// TLS policies of exchangers: see tlspolicy.h.
#include "queue/tlspolicy.h"

#include "dns/dns.h"
#include "dns/dnsresolver.h"

namespace pelmar {

namespace {

// Both address families' answers: secure where there are records.
bool SecureAddresses(const TSecureLookup& lookup, const std::string& host) {
  int found = 0;
  for (uint16_t type : {kTypeA, kTypeAaaa}) {
    const TSecureAnswer answer = lookup(host, type);
    // A family without records is passed over, not held against the host: two secure A records and
    // no AAAA give found = 2 and true. No records in either family give false.
    if (answer.Count <= 0) continue;
    if (answer.Security != TDnsSecurity::Secure) return false;
    found += answer.Count;
  }
  return found > 0;
}

}  // namespace

TSecureLookup SecureLookupThrough(TDns& dns, unsigned threadId) {
  // `dns` is captured by reference, so it must outlive the returned function and every copy of it.
  return [&dns, threadId](const std::string& name, uint16_t type) {
    TSecureAnswer out;
    std::vector<int32_t> ttls;
    std::vector<uint32_t> values;
    std::vector<std::string> names;
    out.Count = dns.Lookup(threadId, name, type,
                           TDnsAnswer{ttls, values, names, out.Data, &out.Security}, false);
    return out;
  };
}

TTlsPolicy DanePolicy(const TSecureLookup& lookup, const std::string& domain,
                      const std::string& exchanger) {
  TTlsPolicy policy;
  policy.Host = exchanger;
  // The tests stop at the first that fails: an empty exchanger costs no lookup, and the addresses
  // are asked for only after a secure MX answer.
  if (exchanger.empty() || lookup(domain, kTypeMx).Security != TDnsSecurity::Secure ||
      !SecureAddresses(lookup, exchanger))
    return policy;
  const TSecureAnswer tlsa = lookup("_25._tcp." + exchanger, kTypeTlsa);
  // Has to come before the test for Secure below. A bogus answer is not Secure either, so there it
  // would end as opportunistic TLS instead of a skipped exchanger.
  if (tlsa.Security == TDnsSecurity::Bogus || tlsa.Count == TDns::kLookupFailed ||
      tlsa.Count == TResolver::kNoAnswer) {
    policy.Demand = TTlsDemand::kSkip;
    policy.Why =
        tlsa.Security == TDnsSecurity::Bogus ? "TLSA records bogus" : "TLSA records not to be had";
    return policy;
  }
  if (tlsa.Count <= 0 || tlsa.Security != TDnsSecurity::Secure) return policy;
  // Set before the records are filtered, so that the demand stands even when Tlsa ends up empty.
  policy.Demand = TTlsDemand::kDane;
  for (const std::vector<uint8_t>& data : tlsa.Data)
    if (auto record = ParseTlsa(data); record && Usable(*record)) policy.Tlsa.push_back(*record);
  policy.Names = {exchanger, domain};
  return policy;
}

TTlsPolicy StsPolicy(const TStsPolicy& policy, const std::string& exchanger) {
  TTlsPolicy out;
  out.Host = exchanger;
  if (policy.Mode == TStsMode::kTesting) out.StsTesting = true;
  // The exchanger's name is matched in mode enforce only; in other modes the demand keeps its
  // opportunistic default.
  if (policy.Mode != TStsMode::kEnforce) return out;
  if (exchanger.empty() || !StsMxMatches(policy, exchanger)) {
    out.Demand = TTlsDemand::kSkip;
    out.Why = "not an exchanger the MTA-STS policy names";
    return out;
  }
  out.Demand = TTlsDemand::kPkix;
  return out;
}

}  // namespace pelmar
