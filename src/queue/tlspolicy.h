// What TLS an exchanger must be reached with, from what its domain
// publishes: TLSA records in signed DNS (DANE), or an MTA-STS policy.
//
//   DanePolicy(lookup, domain, exchanger): an exchanger of a domain whose MX
//     answer (or proven lack of one, when the domain takes its own mail) and
//     whose own address records are secure is looked up at
//     _25._tcp.<exchanger>. Secure TLSA records make TLS mandatory, and
//     authenticated by the usable ones among them (kDane; none usable: TLS
//     without authentication, still mandatory). A TLSA lookup that fails
//     or is bogus makes the exchanger one that is not tried (kSkip): an
//     attacker who can break the lookup must not get the mail in clear.
//     Anything insecure, or a proven absence of TLSA records, leaves TLS
//     opportunistic.
//   StsPolicy(policy, exchanger): what an MTA-STS policy makes of an
//     exchanger where DANE does not apply: in mode enforce one it names
//     gets TLS with a certificate valid for its name (kPkix) and any other
//     is not tried; in mode testing TLS stays opportunistic and what would
//     have failed is only reported (StsTesting).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dns/dnspacket.h"
#include "net/tlsa.h"
#include "queue/mtasts.h"

namespace pelmar {

class TDns;

// One lookup with what validation made of it: `count` as TDns::Lookup
// gives it, the records' data in `data`.
struct TSecureAnswer {
  int Count = 0;
  TDnsSecurity Security = TDnsSecurity::Unchecked;
  std::vector<std::vector<uint8_t>> Data;
};
using TSecureLookup = std::function<TSecureAnswer(const std::string& name, uint16_t type)>;

TSecureLookup SecureLookupThrough(TDns& dns, unsigned threadId);

enum class TTlsDemand : uint8_t { kOpportunistic, kDane, kPkix, kSkip };

struct TTlsPolicy {
  TTlsDemand Demand = TTlsDemand::kOpportunistic;
  std::string Host;                // the exchanger's name (sent as SNI)
  std::vector<TTlsaRecord> Tlsa;   // the usable records (kDane)
  std::vector<std::string> Names;  // the names a DANE-TA certificate may carry
  std::string Why;                 // why it is skipped (kSkip)
  bool StsTesting = false;         // a policy in mode testing names the exchanger's domain
};

TTlsPolicy DanePolicy(const TSecureLookup& lookup, const std::string& domain,
                      const std::string& exchanger);
TTlsPolicy StsPolicy(const TStsPolicy& policy, const std::string& exchanger);

}  // namespace pelmar
