// The lookup over the record cache. See dnsresolver.h.
#include "dns/dnsresolver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "dns/dnscache.h"
#include "dns/dnspacket.h"
#include "dns/dnsquery.h"
#include "dns/dnssecdenial.h"
#include "dns/dnssecdenialcache.h"
#include "dns/dnssecsig.h"
#include "dns/dnssecvalidator.h"
#include "dns/dnsservertimes.h"
#include "foundation/format.h"
#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "net/address.h"
#include "net/socket.h"

namespace pelmar {

namespace {

constexpr int kMaxCnameTargets = 8;

std::string TargetName(const TRR& rr) { return LabelsToName(rr.Data.data(), rr.DataLength); }

// The owner of the peer's address writes its name, and the servers put it
// into replies, log lines and the Received line of messages: a name with a
// blank or a control byte (a line end above all) is no host name.
bool IsHostNameText(const std::string& name) {
  for (unsigned char c : name)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

}  // namespace

void TDnsAnswer::Clear() const {
  Ttls.clear();
  Values.clear();
  Names.clear();
  Data.clear();
  if (Security != nullptr) *Security = TDnsSecurity::Unchecked;
}

// Shared by a lookup and every lookup nested in it.
struct TResolver::TBudget {
  int Referrals = 0;
  int Queries = 0;
  int Lookups = 0;  // nested ones too, even those the cache answers
  bool CacheOnly = false;
  // The servers of a zone were asked and none of them answered.
  bool Unreachable = false;
  // The answer is asked of the servers again, however fresh the cache's is,
  // and the records that come renew those cached.
  bool Renew = false;
  // Records that ran out up to this long ago count as cached.
  std::chrono::seconds Stale{0};
  // How the cache's answer to the lookup itself stands (a direct one).
  TCacheLook Found;
};

TResolver::TResolver(TLifetime* life, TDnsCache& cache, TOneLog& log, int clientMode, TAsk ask)
    : Life(life), Cache(cache), Log(log), ClientMode(clientMode), Ask(std::move(ask)) {}

bool TResolver::Handles(uint16_t type) {
  switch (type) {
    case kTypeA:
    case kTypeNs:
    case kTypeCname:
    case kTypePtr:
    case kTypeMx:
    case kTypeTxt:
    case kTypeAaaa:
    case kTypeSrv:
    case kTypeDs:
    case kTypeDnskey:
    case kTypeTlsa:
      return true;
    default:
      return false;
  }
}

bool TResolver::ReverseName(const std::string& name, std::string& out) {
  for (const std::string kReverse : {".in-addr.arpa.", ".ip6.arpa."}) {
    if (name.size() >= kReverse.size() &&
        SameName(name.substr(name.size() - kReverse.size()), kReverse)) {
      out = name;
      return true;
    }
  }
  if (std::optional<TAddress> v6 = TAddress::Parse(name); v6 && v6->IsV6()) {
    out = v6->ReverseName();
    return true;
  }
  const std::string text = name + ".";
  long piece[4];
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = text.find('.', pos);
    if (dot == std::string::npos) return false;
    piece[i] = std::strtol(text.substr(pos, dot - pos).c_str(), nullptr, 10);
    pos = dot + 1;
  }
  out = Format("%ld.%ld.%ld.%ld.in-addr.arpa.", piece[3], piece[2], piece[1], piece[0]);
  return true;
}

int TResolver::FindServers(unsigned thread, const std::string& target,
                           std::vector<std::string>& names, std::string& zone) {
  std::vector<int32_t> ttls;
  names.clear();
  if (ClientMode != 0) {
    zone = ".";
    Cache.FindNs(".", names, ttls);
    if (names.empty())
      Log.Write(TOneLog::kError, thread,
                Format("DNS-SERVER ERROR GetA() NS Server not found (Target=%s)", target.c_str()));
    return int(names.size());
  }
  std::string z = target;
  while (Life->Alive()) {
    Cache.FindNs(z, names, ttls);
    if (!names.empty()) {
      zone = z;
      return int(names.size());
    }
    if (z == ".") break;
    const size_t dot = z.find('.');
    z = (dot == std::string::npos || dot + 1 >= z.size()) ? "." : z.substr(dot + 1);
  }
  return 0;
}

int TResolver::Lookup(unsigned thread, const std::string& name, std::vector<int32_t>& ttls,
                      std::vector<uint32_t>& values, std::vector<std::string>& names,
                      uint16_t type) {
  std::vector<std::vector<uint8_t>> data;
  const int count = Lookup(thread, name, type, TDnsAnswer{ttls, values, names, data}, false);
  return count == kNoAnswer ? 0 : count;
}

int TResolver::Lookup(unsigned thread, const std::string& name, uint16_t type,
                      const TDnsAnswer& answer, bool cacheOnly) {
  // What validation made of the answer is needed here even when the caller
  // does not ask.
  TDnsSecurity own = TDnsSecurity::Unchecked;
  const TDnsAnswer out{answer.Ttls, answer.Values, answer.Names, answer.Data,
                       answer.Security != nullptr ? answer.Security : &own};
  out.Clear();
  if (Log.Enabled(TOneLog::kTrace))
    Log.Write(TOneLog::kTrace, thread,
              Format("DNS-SERVER Lookup Request %s %s", name.c_str(), TypeName(type).c_str()));
  std::string target = name;
  if (target.empty() || target.back() != '.') target += '.';
  bool known = Handles(type);
  if (type == kTypePtr) known = ReverseName(name, target);
  int count = kNoAnswer;
  if (known) {
    TBudget budget;
    budget.CacheOnly = cacheOnly;
    count = Resolve(thread, target, type, 0, budget, out);
    if (count == kLookupFailed && budget.Unreachable)
      count = StaleAnswer(thread, target, type, out);
    else if (count > 0 && budget.Queries == 0) PrefetchIfDue(target, type, budget.Found);
  }
  if (count == kNotCached) return count;
  if (count <= 0) {
    // What validation made of a negative answer or a failure stays told.
    const TDnsSecurity security = out.Security ? *out.Security : TDnsSecurity::Unchecked;
    out.Clear();
    if (out.Security != nullptr) *out.Security = security;
    Log.Write(TOneLog::kTrace, thread, "DNS-SERVER Lookup faild.");
    return count;
  }
  if (Log.Enabled(TOneLog::kTrace)) LogResults(thread, name, type, out);
  return count;
}

// Every server of a zone that leads to the answer is unreachable: what the
// cache held before it ran out is answered for a while, with a short TTL
// (RFC 8767). A bogus answer stays a failure.
int TResolver::StaleAnswer(unsigned thread, const std::string& target, uint16_t type,
                           const TDnsAnswer& out) {
  if (StaleFor.count() <= 0 || (out.Security != nullptr && *out.Security == TDnsSecurity::Bogus))
    return kLookupFailed;
  TBudget stale;
  stale.CacheOnly = true;
  stale.Stale = StaleFor;
  const int count = Resolve(thread, target, type, 0, stale, out);
  if (count <= 0) {
    out.Clear();
    return kLookupFailed;
  }
  for (int32_t& ttl : out.Ttls) ttl = kStaleTtl;
  Log.Write(TOneLog::kNormal, thread,
            Format("DNS-SERVER Stale answer for %s %s: its servers do not answer", target.c_str(),
                   TypeName(type).c_str()));
  return count;
}

// An answer in use is asked for again shortly before it runs out, so that
// the next question finds it fresh instead of waiting for the servers.
void TResolver::PrefetchIfDue(const std::string& target, uint16_t type, const TCacheLook& found) {
  if (!Prefetch || found.Expired || found.Ttl < kPrefetchMinTtl) return;
  const auto left = found.Expires - Cache.Now();
  if (left < std::chrono::seconds(found.Ttl) / kPrefetchShare) Prefetch(target, type);
}

int TResolver::Renew(unsigned thread, const std::string& name, uint16_t type) {
  std::vector<int32_t> ttls;
  std::vector<uint32_t> values;
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> data;
  TBudget budget;
  budget.Renew = true;
  return Resolve(thread, name, type, 0, budget, TDnsAnswer{ttls, values, names, data});
}

void TResolver::LogResults(unsigned thread, const std::string& name, uint16_t type,
                           const TDnsAnswer& out) {
  for (size_t i = 0; i < out.Ttls.size(); ++i) {
    std::string line;
    if (type == kTypeA) {
      line = Format("DNS-SERVER Lookup Result %s A -> %s TTL %d", name.c_str(),
                    IpToText(out.Values[i]).c_str(), out.Ttls[i]);
    } else if (type == kTypeMx) {
      line = Format("DNS-SERVER Lookup Result %s MX -> %u %s TTL %d", name.c_str(), out.Values[i],
                    out.Names[i].c_str(), out.Ttls[i]);
    } else if (type == kTypeAaaa && out.Data[i].size() == 16) {
      char text[INET6_ADDRSTRLEN] = "";
      inet_ntop(AF_INET6, out.Data[i].data(), text, sizeof text);
      line =
          Format("DNS-SERVER Lookup Result %s AAAA -> %s TTL %d", name.c_str(), text, out.Ttls[i]);
    } else if (!out.Data[i].empty()) {
      line = Format("DNS-SERVER Lookup Result %s %s -> (%d bytes) TTL %d", name.c_str(),
                    TypeName(type).c_str(), int(out.Data[i].size()), out.Ttls[i]);
    } else {
      line = Format("DNS-SERVER Lookup Result %s %s -> %s TTL %d", name.c_str(),
                    TypeName(type).c_str(), out.Names[i].c_str(), out.Ttls[i]);
    }
    Log.Write(TOneLog::kTrace, thread, line);
  }
}

// What the cache holds for `target` itself. Every output vector ends with
// one element per result.
int TResolver::Cached(const std::string& target, uint16_t type, const TDnsAnswer& out,
                      TCacheLook* look) {
  out.Clear();
  TDnsSecurity* security = out.Security;
  switch (type) {
    case kTypeA:
      Cache.FindA(target, out.Values, out.Ttls, security, look);
      break;
    case kTypeMx: {
      std::vector<uint16_t> prefs;
      Cache.FindMx(target, out.Names, out.Ttls, prefs, security, look);
      out.Values.assign(prefs.begin(), prefs.end());
      break;
    }
    case kTypeNs:
      Cache.FindNs(target, out.Names, out.Ttls);
      break;
    case kTypeCname:
      Cache.FindCname(target, out.Names, out.Ttls, security, look);
      break;
    case kTypePtr:
      Cache.FindHostName(target, out.Names, out.Ttls, security, look);
      break;
    case kTypeAaaa:
    case kTypeTxt:
    case kTypeSrv:
    case kTypeDs:
    case kTypeDnskey:
    case kTypeTlsa:
      Cache.FindData(target, type, out.Data, out.Ttls, security, look);
      break;
    default:
      break;
  }
  const size_t n = out.Ttls.size();
  out.Values.resize(n, 0);
  out.Names.resize(n);
  out.Data.resize(n);
  return int(n);
}

int TResolver::FromDenials(const std::string& target, uint16_t type, const TDnsAnswer& out) {
  if (Denials == nullptr) return kNotCached;
  const TProof proof = Denials->Find(target, type);
  if (proof == TProof::Failed) return kNotCached;
  out.Clear();
  if (out.Security != nullptr) *out.Security = TDnsSecurity::Secure;
  if (proof == TProof::NoName) return kNoSuchName;
  // Kept as a negative answer of its own, so the DS of an unsigned cut is
  // known as such.
  Cache.AddNegative(target, type, TDnsCache::kMaxNegativeTtl / 6, TDnsSecurity::Secure,
                    proof == TProof::Delegation);
  return 0;
}

// The answer as the cache gives it: the records of `target`, or, when it is
// an alias, the answer for its canonical name, looked up one level deeper
// (so a loop of aliases ends at the depth bound without a question sent),
// or what a server said does not exist. kNotCached: nothing known yet; 0:
// no records of the type (also an alias whose canonical names have none);
// kNoSuchName; kLookupFailed: looking a canonical name up failed, or the
// answer is bogus. Once answers are validated, records no validation
// judged (a referral's) count as not cached unless `glue` takes them.
int TResolver::FromCache(unsigned thread, const std::string& target, uint16_t type, int depth,
                         TBudget& budget, const TDnsAnswer& out, bool glue) {
  TDnsSecurity security = TDnsSecurity::Unchecked;
  TDnsAnswer mine = out;
  mine.Security = &security;
  const bool judged = Validator != nullptr && !glue;
  auto result = [&](int n) {
    if (out.Security != nullptr) *out.Security = security;
    if (judged && security == TDnsSecurity::Bogus && n != kNotCached) {
      out.Clear();
      if (out.Security != nullptr) *out.Security = TDnsSecurity::Bogus;
      return kLookupFailed;
    }
    return n;
  };
  TCacheLook look;
  look.Stale = budget.Stale;
  const int direct = Cached(target, type, mine, &look);
  if (direct > 0 && !(judged && security == TDnsSecurity::Unchecked)) {
    if (depth == 0) budget.Found = look;
    return result(direct);
  }
  std::vector<std::string> canonical;
  std::vector<int32_t> ttls;
  TDnsSecurity alias = TDnsSecurity::Unchecked;
  TCacheLook aliasLook;
  aliasLook.Stale = budget.Stale;
  if (type != kTypeCname) Cache.FindCname(target, canonical, ttls, &alias, &aliasLook);
  if (judged && alias == TDnsSecurity::Unchecked) canonical.clear();
  if (canonical.empty()) {
    switch (Cache.FindNegative(target, type, &security)) {
      case TDnsCache::TNegative::NoName:
        if (judged && security == TDnsSecurity::Unchecked) break;
        return result(kNoSuchName);
      case TDnsCache::TNegative::NoData:
        if (judged && security == TDnsSecurity::Unchecked) break;
        return result(0);
      case TDnsCache::TNegative::None:
        break;
    }
    security = TDnsSecurity::Unchecked;
    return judged ? result(FromDenials(target, type, mine)) : kNotCached;
  }
  int tried = 0;
  bool failed = false;
  bool unknown = false;
  for (const std::string& name : canonical) {
    if (!Life->Alive()) {
      failed = true;
      break;
    }
    if (++tried > kMaxCnameTargets) break;
    if (SameName(name, target)) continue;
    security = TDnsSecurity::Unchecked;
    const int n = Resolve(thread, name, type, depth + 1, budget, mine, glue);
    // The answer is worth no more than the alias that led to it.
    if (security > alias) security = alias;
    if (n > 0) return result(n);
    if (n == kLookupFailed) failed = true;
    if (n == kNotCached) unknown = true;
  }
  out.Clear();
  security = alias;
  // The alias exists whatever its canonical names lack.
  return result(failed ? kLookupFailed : unknown ? kNotCached : 0);
}

int TResolver::Resolve(unsigned thread, const std::string& target, uint16_t type, int depth,
                       TBudget& budget, const TDnsAnswer& out, bool glue) {
  if (depth > kMaxDepth || ++budget.Lookups > kMaxLookups) return kLookupFailed;
  std::string zone;
  std::vector<std::string> servers;
  // A DS lives on the parent side of the zone cut: its servers are asked.
  if (!budget.CacheOnly)
    FindServers(thread, type == kTypeDs && target != "." ? ParentName(target) : target, servers,
                zone);
  // Renewing, the answer the cache has is what is asked for again.
  bool ask = budget.Renew && depth == 0;
  while (Life->Alive()) {
    if (!std::exchange(ask, false)) {
      const int n = FromCache(thread, target, type, depth, budget, out, glue);
      if (n != kNotCached) return n;
    }
    if (budget.CacheOnly) return kNotCached;
    if (servers.empty() || !Ask) return kNoAnswer;
    const TVerdict verdict = AskZone(thread, target, type, depth, budget, zone, servers);
    switch (verdict) {
      case TVerdict::NoName:
      case TVerdict::NoData: {
        // As stored, with what validation made of it (a negative answer
        // without an SOA is not stored, and holds as it came).
        const int negative = FromCache(thread, target, type, depth, budget, out, glue);
        if (negative != kNotCached) return negative;
        return verdict == TVerdict::NoName ? kNoSuchName : 0;
      }
      case TVerdict::Silent:
        budget.Unreachable = true;
        return kLookupFailed;
      case TVerdict::Exhausted:
        return kLookupFailed;
      case TVerdict::Referral:
        if (++budget.Referrals > kMaxReferrals) return kLookupFailed;
        break;
      case TVerdict::Positive:
      case TVerdict::None:
        servers.clear();  // the cache has the answer now, or nobody knows it
        break;
    }
  }
  // Stopped: what the cache knows is still the answer.
  const int n = FromCache(thread, target, type, depth, budget, out, glue);
  if (n != kNotCached) return n;
  return budget.CacheOnly ? kNotCached : kLookupFailed;  // stopped before an answer came
}

std::vector<TAddress> TResolver::ServerAddresses(unsigned thread, const std::string& name,
                                                 int depth, TBudget& budget) {
  std::vector<TAddress> addresses;
  // An IPv6 address is looked up only for a server without an IPv4 one:
  // most have both, and the question would only cost time.
  for (uint16_t type : {kTypeA, kTypeAaaa}) {
    std::vector<int32_t> ttls;
    std::vector<uint32_t> values;
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> data;
    TDnsAnswer found{ttls, values, names, data};
    if (Resolve(thread, name, type, depth + 1, budget, found, true) <= 0) continue;
    for (uint32_t v4 : values) addresses.push_back(TAddress::V4(v4));
    if (type == kTypeAaaa)
      for (const std::vector<uint8_t>& bytes : data)
        if (bytes.size() == 16) addresses.push_back(TAddress::V6(bytes.data()));
    if (!addresses.empty() || !Life->Alive() || budget.Queries >= kMaxQueries) break;
  }
  return addresses;
}

// Asks the servers of `zone` (names in `servers`) one after the other until
// one gives a verdict. A referral replaces `zone` and `servers`.
TResolver::TVerdict TResolver::AskZone(unsigned thread, const std::string& target, uint16_t type,
                                       int depth, TBudget& budget, std::string& zone,
                                       std::vector<std::string>& servers) {
  std::vector<TAddress> asked;
  auto addNew = [&asked](const std::vector<TAddress>& found, std::vector<TAddress>& fresh) {
    for (const TAddress& a : found)
      if (std::find(asked.begin(), asked.end(), a) == asked.end()) {
        asked.push_back(a);
        fresh.push_back(a);
      }
  };
  std::vector<TAddress> fresh;
  for (const std::string& name : servers) {
    std::vector<TAddress> addresses;
    Cache.FindAddresses(name, addresses);
    addNew(addresses, fresh);
  }
  std::string nextZone;
  std::vector<std::string> nextServers;
  TVerdict verdict = TVerdict::Silent;
  if (!fresh.empty()) {
    verdict = AskAddresses(thread, target, type, depth, fresh, budget, zone, nextZone, nextServers);
  } else {
    // No address known for any of them: look each one up in turn, and ask
    // its addresses before looking up the next.
    for (const std::string& name : servers) {
      if (!Life->Alive() || budget.Queries >= kMaxQueries) break;
      std::vector<TAddress> addresses = ServerAddresses(thread, name, depth, budget);
      if (addresses.empty()) continue;
      fresh.clear();
      addNew(addresses, fresh);
      const TVerdict next =
          AskAddresses(thread, target, type, depth, fresh, budget, zone, nextZone, nextServers);
      if (next == TVerdict::Silent) continue;
      verdict = next;
      if (verdict != TVerdict::None) break;
    }
  }
  if (verdict == TVerdict::Referral) {
    zone = nextZone;
    servers = std::move(nextServers);
  }
  return verdict;
}

// One server asked: the answer, after asking again without the EDNS(0)
// record or over TCP when the server needs it; false when none came.
bool TResolver::AskServer(unsigned thread, const TAddress& address, const std::string& target,
                          uint16_t type, std::chrono::milliseconds limit,
                          std::unique_ptr<TDnsPacket>& answer) {
  Log.Write(TOneLog::kTrace, thread,
            Format("DNS-SERVER Search Target=%s Type=%s Server=%s", target.c_str(),
                   TypeName(type).c_str(), address.Text().c_str()));
  const auto start = std::chrono::steady_clock::now();
  bool edns = true;
  const bool asked = Ask(thread, address, answer, 1, type, target, false, edns, limit) && answer;
  if (Servers != nullptr && Life->Alive()) {
    if (asked) Servers->Answered(address, std::chrono::steady_clock::now() - start);
    else Servers->TimedOut(address);
  }
  if (!asked) return false;
  // A server too old for the EDNS(0) record refuses the query's format:
  // the same question without it, up to 512 bytes (RFC 6891 6.2.2).
  if (answer->Rcode == kRcodeFormatError) {
    edns = false;
    if (!Ask(thread, address, answer, 1, type, target, false, edns, kFullLimit) || !answer)
      return false;
  }
  // A cut answer says nothing about what was cut: the whole one comes
  // over TCP, and without it the server gave no answer.
  if (answer->Tc) {
    Log.Write(TOneLog::kTrace, thread,
              Format("DNS-SERVER Search Target=%s Type=%s Server=%s (TCP)", target.c_str(),
                     TypeName(type).c_str(), address.Text().c_str()));
    if (!Ask(thread, address, answer, 1, type, target, true, edns, kFullLimit) || !answer ||
        answer->Tc)
      return false;
  }
  return true;
}

// The time a server gets to answer in the first round: a few times what it
// usually takes, so that a lost datagram costs little; the second round
// gives every server the whole time limit.
std::chrono::milliseconds TResolver::FirstLimit(const TAddress& address) const {
  if (Servers == nullptr) return kFullLimit;
  const auto usual =
      std::chrono::duration_cast<std::chrono::milliseconds>(Servers->Estimate(address));
  return std::clamp(usual * 4 + kLimitMargin, kLimitMargin, kFullLimit);
}

TResolver::TVerdict TResolver::AskAddresses(unsigned thread, const std::string& target,
                                            uint16_t type, int depth,
                                            const std::vector<TAddress>& addresses, TBudget& budget,
                                            const std::string& zone, std::string& nextZone,
                                            std::vector<std::string>& nextServers) {
  bool answered = false;
  if (Asking && !addresses.empty()) Asking(zone);
  std::vector<TAddress> order = addresses;
  // Fastest first, and none that is known to be down.
  if (Servers != nullptr) Servers->Order(order);
  // Short first limits make a second round worth it when nobody answered.
  const int rounds = Servers != nullptr ? 2 : 1;
  for (int round = 0; round < rounds && !answered; ++round) {
    for (size_t i = 0; i < order.size(); ++i) {
      const TAddress& address = order[i];
      if (!Life->Alive()) break;
      if (budget.Queries >= kMaxQueries) return TVerdict::Exhausted;
      ++budget.Queries;
      std::unique_ptr<TDnsPacket> answer;
      if (!AskServer(thread, address, target, type, round == 0 ? FirstLimit(address) : kFullLimit,
                     answer))
        continue;
      if (answer->Rcode == kRcodeFormatError) continue;
      if (answer->Rcode == kRcodeServerFailure) continue;
      answered = true;
      const TVerdict verdict = Judge(*answer, target, zone, nextZone, nextServers);
      bool delegation = false;
      const TDnsSecurity security = Validate(thread, *answer, target, type, depth, budget, zone,
                                             verdict, nextZone, delegation);
      Store(*answer, zone, budget.Renew);
      if (verdict == TVerdict::NoName || verdict == TVerdict::NoData)
        StoreNegative(*answer, target, type, zone, verdict, security, delegation);
      // Another server of the zone may hold the good data (an old copy of
      // the zone, a forgery that came first).
      if (security == TDnsSecurity::Bogus && i + 1 < order.size()) continue;
      if (verdict != TVerdict::None) return verdict;
    }
  }
  return answered ? TVerdict::None : TVerdict::Silent;
}

TDnsSecurity TResolver::Validate(unsigned thread, TDnsPacket& answer, const std::string& target,
                                 uint16_t type, int depth, TBudget& budget, const std::string& zone,
                                 TVerdict verdict, const std::string& nextZone, bool& delegation) {
  if (Validator == nullptr) return TDnsSecurity::Unchecked;
  TValidator::TKind kind;
  switch (verdict) {
    case TVerdict::NoName:
      kind = TValidator::TKind::NoName;
      break;
    case TVerdict::NoData:
      kind = TValidator::TKind::NoData;
      break;
    case TVerdict::Positive:
      kind = TValidator::TKind::Positive;
      break;
    case TVerdict::Referral:
      kind = TValidator::TKind::Referral;
      break;
    default:
      return TDnsSecurity::Unchecked;
  }
  auto fetch = [&](const std::string& name, uint16_t fetched) {
    TValidator::TFound found;
    std::vector<int32_t> ttls;
    std::vector<uint32_t> values;
    std::vector<std::string> names;
    TDnsAnswer into{ttls, values, names, found.Data, &found.Security};
    found.Count = Resolve(thread, name, fetched, depth + 1, budget, into);
    found.Ttl = ttls.empty() ? 0 : *std::min_element(ttls.begin(), ttls.end());
    if (found.Count == 0) Cache.FindNegative(name, fetched, nullptr, &found.Delegation);
    return found;
  };
  const TDnsSecurity security = Validator->Check(answer, ClientMode != 0 ? "." : zone, target, type,
                                                 kind, fetch, &delegation);
  if (security == TDnsSecurity::Bogus)
    Log.Write(
        TOneLog::kNormal, thread,
        Format("DNS-SERVER DNSSEC bogus answer for %s %s", target.c_str(), TypeName(type).c_str()));
  if (kind == TValidator::TKind::Referral && !nextZone.empty() &&
      TValidator::UnsignedCut(answer, nextZone)) {
    int32_t ttl = TDnsCache::kMaxNegativeTtl;
    for (const TRR& rr : answer.Authority)
      if (rr.Security == TDnsSecurity::Secure) ttl = std::min(ttl, rr.Ttl);
    Cache.AddNegative(nextZone, kTypeDs, ttl, TDnsSecurity::Secure, true);
  }
  if ((kind == TValidator::TKind::NoName || kind == TValidator::TKind::NoData) &&
      security == TDnsSecurity::Secure && Denials != nullptr)
    Denials->Add(TValidator::DenialOf(answer), NegativeTtl(answer, target, zone));
  return security;
}

TResolver::TVerdict TResolver::Judge(const TDnsPacket& answer, const std::string& target,
                                     const std::string& zone, std::string& nextZone,
                                     std::vector<std::string>& nextServers) {
  // A forwarder answers for the whole tree, authoritative or not.
  const bool final = answer.Aa || ClientMode != 0;
  if (final && answer.Rcode == kRcodeNameError) return TVerdict::NoName;
  if (final && answer.AnCount == 0 && !HasReferral(answer)) return TVerdict::NoData;
  if (answer.AnCount > 0) return TVerdict::Positive;
  if (answer.NsCount == 0) return TVerdict::None;
  nextZone.clear();
  nextServers.clear();
  // Only a zone below the one asked that holds the target is followed: a
  // referral to the same zone or upwards would lead back to where the lookup
  // already is, and one to any other zone can't answer.
  for (const TRR& rr : answer.Authority) {
    if (rr.Type != kTypeNs || SameName(rr.Name, zone) || !InZone(rr.Name, zone) ||
        !InZone(target, rr.Name))
      continue;
    if (nextZone.empty()) nextZone = rr.Name;
    if (SameName(rr.Name, nextZone)) nextServers.push_back(TargetName(rr));
  }
  return nextServers.empty() ? TVerdict::None : TVerdict::Referral;
}

// Caches what the servers of `zone` may speak for; records owned by names
// outside it are dropped, in every section, and so are the EDNS record and
// the signatures (validation has used them).
void TResolver::Store(const TDnsPacket& answer, const std::string& zone, bool renew) {
  for (const auto* section : {&answer.Answer, &answer.Authority, &answer.Additional})
    for (const TRR& rr : *section)
      if (rr.Type != kTypeOpt && rr.Type != kTypeRrsig && InZone(rr.Name, zone))
        Cache.Add(rr, renew);
}

// A negative answer lasts as long as the zone's SOA in it says (the lesser
// of its TTL and its MINIMUM field, the last four data bytes); -1 without
// an SOA of a zone that holds the target.
int32_t TResolver::NegativeTtl(const TDnsPacket& answer, const std::string& target,
                               const std::string& zone) {
  for (const TRR& rr : answer.Authority) {
    if (rr.Type != kTypeSoa || rr.DataLength < 20 || !InZone(rr.Name, zone) ||
        !InZone(target, rr.Name))
      continue;
    const uint8_t* minimum = rr.Data.data() + rr.DataLength - 4;
    const int64_t field =
        int64_t(minimum[0]) << 24 | minimum[1] << 16 | minimum[2] << 8 | minimum[3];
    return int32_t(std::min<int64_t>({field, std::max(rr.Ttl, 0), INT32_MAX}));
  }
  return -1;
}

// Without an SOA of a zone that holds the target it is not remembered.
void TResolver::StoreNegative(const TDnsPacket& answer, const std::string& target, uint16_t type,
                              const std::string& zone, TVerdict verdict, TDnsSecurity security,
                              bool delegation) {
  int32_t ttl = NegativeTtl(answer, target, zone);
  if (ttl < 0) return;
  if (security == TDnsSecurity::Bogus) ttl = std::min(ttl, TValidator::kBogusTtl);
  Cache.AddNegative(target, verdict == TVerdict::NoName ? TDnsCache::kAnyType : type, ttl, security,
                    delegation);
}

// NS records in the authority section without an authoritative answer: the
// servers are sending the asker elsewhere.
bool TResolver::HasReferral(const TDnsPacket& answer) {
  if (answer.Aa) return false;
  for (const TRR& rr : answer.Authority)
    if (rr.Type == kTypeNs) return true;
  return false;
}

void TResolver::PeerName(int resolve, const TAddress& address, std::string& name,
                         std::string& addressText, bool cacheOnly) {
  addressText = address.Text();
  name.clear();
  if (IsLocalhost(address)) {
    name = "localhost";
    return;
  }
  if (resolve != 1) return;
  std::vector<int32_t> ttls;
  std::vector<uint32_t> values;
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> data;
  if (Lookup(CurrentThreadNumber(), addressText, kTypePtr, TDnsAnswer{ttls, values, names, data},
             cacheOnly) > 0 &&
      IsHostNameText(names[0]))
    name = names[0];
}

}  // namespace pelmar
