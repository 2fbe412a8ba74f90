// TResolver: the lookup over the record cache that starts from the root
// hints and follows referrals, or forwards to the servers named.ca gives
// for ".". The questions to single servers go through `TAsk` (the DNS
// service sends them with TDnsClient, tests answer them themselves).
//
//   TResolver::Lookup(thread, name, type, answer, cacheOnly): the results for
//     A, NS, CNAME, PTR, MX, AAAA and TXT (names compared case-blind); 0
//     when the name exists without records of the type (NODATA);
//     kNoSuchName when it does not exist (NXDOMAIN); kNoAnswer when nobody
//     could say (no server known to ask, none gave a verdict) and for any
//     other type; kLookupFailed when servers were asked and none answered,
//     or a bound or a server stop ended the lookup; with `cacheOnly`,
//     kNotCached when only a server could tell.
//   TResolver::Lookup(thread, name, ttls, values, names, type): the same
//     for callers that need no record data; kNoAnswer and kNotCached give 0.
//   TResolver::FindServers(thread, target, names, zone): the name servers of
//     the closest zone of `target` the cache knows.
//   TResolver::ReverseName(name, out): false when `name` is no address text.
//   TResolver::Renew(thread, name, type): asks the servers for the answer
//     again, however fresh the cached one is, and renews the records.
//
// With `Servers` set, the servers of a zone are asked fastest first (the
// ones known to be down not at all), each first with a time limit of a few
// times what it usually takes, and, when none of them answered, once more
// with the whole limit. With `StaleFor` set, a lookup that fails because
// the servers that have the answer do not answer gives the records the
// cache held before they ran out (not longer than StaleFor ago), with a
// TTL of kStaleTtl (RFC 8767). With `Prefetch` set, an answer from the
// cache that has less than a tenth of its TTL left is handed to it, to be
// renewed before it runs out (TTLs of kPrefetchMinTtl seconds and more).
//
// A lookup is bounded: nested lookups (name-server addresses, canonical
// names) go at most kMaxDepth deep, at most kMaxReferrals referrals are
// followed, at most kMaxQueries questions are sent and kMaxLookups lookups
// made, nested ones included. Reaching a bound ends the lookup as a failure
// (kLookupFailed).
//
// A record of an answer is cached only when its owner lies inside the zone
// whose servers were asked; anything else in any section is dropped, so a
// server can't plant records for names it was not asked about.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dns/dnspacket.h"
#include "dns/dnsquery.h"
#include "foundation/lifetime.h"
#include "net/address.h"

namespace pelmar {

class TDenialCache;
class TDnsCache;
class TOneLog;
class TServerTimes;
class TValidator;
struct TCacheLook;

// Where a lookup puts its results, one element per result in each: the
// TTL, the address (A, network order) or preference (MX), the target name
// (NS, CNAME, PTR, MX), the record data as received (AAAA, TXT).
// `Security`, when given, gets what validation made of the answer (the
// least state along its aliases; Unchecked when validation is off).
struct TDnsAnswer {
  std::vector<int32_t>& Ttls;
  std::vector<uint32_t>& Values;
  std::vector<std::string>& Names;
  std::vector<std::vector<uint8_t>>& Data;
  TDnsSecurity* Security = nullptr;
  void Clear() const;
};

class TResolver {
 public:
  static constexpr int kMaxDepth = 16;
  static constexpr int kMaxReferrals = 130;
  static constexpr int kMaxQueries = 200;
  static constexpr int kMaxResults = 100;
  // Lookups one lookup may nest, answered from the cache or not: ends alias
  // and delegation loops that need no question.
  static constexpr int kMaxLookups = 400;
  // No answer to be had now: a later lookup may still find one.
  static constexpr int kLookupFailed = -1;
  static constexpr int kNoSuchName = -2;
  static constexpr int kNotCached = -3;
  static constexpr int kNoAnswer = -4;
  static constexpr int32_t kStaleTtl = 30;
  static constexpr int32_t kPrefetchMinTtl = 10;
  static constexpr int kPrefetchShare = 10;
  static constexpr std::chrono::milliseconds kFullLimit{3000};
  static constexpr std::chrono::milliseconds kLimitMargin{200};

  // The question types a lookup resolves.
  static bool Handles(uint16_t type);

  // One question to one server, waited for at most `limit` (over TCP when
  // `tcp`, without the EDNS(0) record unless `edns`): true with a complete
  // answer.
  using TAsk = std::function<bool(unsigned thread, const TAddress& server,
                                  std::unique_ptr<TDnsPacket>& answer, uint16_t qclass,
                                  uint16_t type, const std::string& name, bool tcp, bool edns,
                                  std::chrono::milliseconds limit)>;

  // `ask` may be empty: then no server is asked and only the cache answers.
  TResolver(TLifetime* life, TDnsCache& cache, TOneLog& log, int clientMode, TAsk ask);

  int Lookup(unsigned thread, const std::string& name, uint16_t type, const TDnsAnswer& answer,
             bool cacheOnly);
  int Lookup(unsigned thread, const std::string& name, std::vector<int32_t>& ttls,
             std::vector<uint32_t>& values, std::vector<std::string>& names, uint16_t type);

  // Fills `names` with the NS targets and `zone` with the zone they serve
  // ("." in forwarding mode); returns their number.
  int FindServers(unsigned thread, const std::string& target, std::vector<std::string>& names,
                  std::string& zone);

  // With `cacheOnly` a name the cache does not hold is not looked up.
  void PeerName(int resolve, const TAddress& address, std::string& name, std::string& addressText,
                bool cacheOnly = false);

  static bool ReverseName(const std::string& name, std::string& out);

  int Renew(unsigned thread, const std::string& name, uint16_t type);

  // Told on the lookup's thread before the servers of a zone are asked.
  std::function<void(const std::string& zone)> Asking;
  // Set when answers are validated: then every answer a lookup gives has
  // been judged, a bogus one fails (kLookupFailed, Security Bogus), and
  // negative answers proven by NSEC or NSEC3 records are kept in
  // `Denials` to answer other names they cover.
  TValidator* Validator = nullptr;
  TDenialCache* Denials = nullptr;
  TServerTimes* Servers = nullptr;
  std::chrono::seconds StaleFor{0};
  std::function<void(const std::string& name, uint16_t type)> Prefetch;

 private:
  struct TBudget;
  // Silent: no server gave any answer.
  enum class TVerdict { None, NoName, NoData, Positive, Referral, Exhausted, Silent };

  // `glue`: records a referral brought are good enough (the addresses of
  // name servers), else only validated ones count once answers are.
  int Resolve(unsigned thread, const std::string& target, uint16_t type, int depth, TBudget& budget,
              const TDnsAnswer& out, bool glue = false);
  int Cached(const std::string& target, uint16_t type, const TDnsAnswer& out, TCacheLook* look);
  int StaleAnswer(unsigned thread, const std::string& target, uint16_t type, const TDnsAnswer& out);
  void PrefetchIfDue(const std::string& target, uint16_t type, const TCacheLook& found);
  int FromCache(unsigned thread, const std::string& target, uint16_t type, int depth,
                TBudget& budget, const TDnsAnswer& out, bool glue);
  // A negative answer the proofs cached for other names give.
  int FromDenials(const std::string& target, uint16_t type, const TDnsAnswer& out);
  // A name server's addresses looked up: its A records, else its AAAA.
  std::vector<TAddress> ServerAddresses(unsigned thread, const std::string& name, int depth,
                                        TBudget& budget);
  TVerdict AskZone(unsigned thread, const std::string& target, uint16_t type, int depth,
                   TBudget& budget, std::string& zone, std::vector<std::string>& servers);
  bool AskServer(unsigned thread, const TAddress& address, const std::string& target, uint16_t type,
                 std::chrono::milliseconds limit, std::unique_ptr<TDnsPacket>& answer);
  std::chrono::milliseconds FirstLimit(const TAddress& address) const;
  TVerdict AskAddresses(unsigned thread, const std::string& target, uint16_t type, int depth,
                        const std::vector<TAddress>& addresses, TBudget& budget,
                        const std::string& zone, std::string& nextZone,
                        std::vector<std::string>& nextServers);
  // Validates an answer before it is stored; false for a bogus one.
  TDnsSecurity Validate(unsigned thread, TDnsPacket& answer, const std::string& target,
                        uint16_t type, int depth, TBudget& budget, const std::string& zone,
                        TVerdict verdict, const std::string& nextZone, bool& delegation);
  TVerdict Judge(const TDnsPacket& answer, const std::string& target, const std::string& zone,
                 std::string& nextZone, std::vector<std::string>& nextServers);
  void Store(const TDnsPacket& answer, const std::string& zone, bool renew);
  void StoreNegative(const TDnsPacket& answer, const std::string& target, uint16_t type,
                     const std::string& zone, TVerdict verdict, TDnsSecurity security,
                     bool delegation);
  static bool HasReferral(const TDnsPacket& answer);
  static int32_t NegativeTtl(const TDnsPacket& answer, const std::string& target,
                             const std::string& zone);
  void LogResults(unsigned thread, const std::string& name, uint16_t type, const TDnsAnswer& out);

  TLifetime* Life;
  TDnsCache& Cache;
  TOneLog& Log;
  int ClientMode;
  TAsk Ask;
};

}  // namespace pelmar
