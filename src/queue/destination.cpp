// Destinations and mail exchanger ordering: see destination.h.
#include "queue/destination.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "dns/dns.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "dns/dnsresolver.h"
#include "net/address.h"
#include "net/addressorder.h"

namespace pelmar {

namespace {

// Preferences from this value on are never used.
constexpr int kPreferenceLimit = 9999;

void Write(TOneLog* log, int level, const std::string& text) {
  if (log) log->Write(level, text);
}

// The AAAA and A addresses of `name` in the order they are best tried;
// `failed` (may be null) is set when the name servers gave no answer to
// either question.
std::vector<std::string> AddressesOf(const TLookup& lookup, const std::string& name,
                                     bool* failed = nullptr) {
  // Both types are gathered before ordering, so that OrderDestinations can weigh IPv6 against
  // IPv4. A failure of one question sets `failed` but keeps what the other one found.
  std::vector<TAddress> found;
  for (uint16_t type : {kTypeAaaa, kTypeA}) {
    std::vector<uint32_t> values;
    std::vector<std::string> names;
    const int count = lookup(name, type, values, names);
    if (failed && count == TDns::kLookupFailed) *failed = true;
    for (int i = 0; i < count; ++i) {
      if (type == kTypeA && i < static_cast<int>(values.size()))
        found.push_back(TAddress::V4(values[i]));
      std::optional<TAddress> v6;
      // An AAAA answer arrives as text in `names`; a text that does not parse as IPv6 is skipped.
      if (type == kTypeAaaa && i < static_cast<int>(names.size()) &&
          (v6 = TAddress::Parse(names[i])) && v6->IsV6())
        found.push_back(*v6);
    }
  }
  std::vector<std::string> out;
  for (const TAddress& address : OrderDestinations(found)) out.push_back(address.Text());
  return out;
}

const char* TypeText(const std::string& address) {
  return address.find(':') == std::string::npos ? "A" : "AAAA";
}

}  // namespace

TLookup LookupThrough(TDns& dns, unsigned threadId) {
  // The resolver is captured by reference and has to outlive the returned function; the thread id
  // is copied.
  return [&dns, threadId](const std::string& name, uint16_t type, std::vector<uint32_t>& values,
                          std::vector<std::string>& names) {
    std::vector<int32_t> ttls;
    if (type != kTypeAaaa) return dns.Lookup(threadId, name, ttls, values, names, type);
    std::vector<std::vector<uint8_t>> data;
    // AAAA needs the overload that also hands out the raw record data, as an IPv6 address does not
    // fit the 32-bit `values`. The addresses are then written as texts into `names`, where
    // AddressesOf reads them.
    int count = dns.Lookup(threadId, name, type, TDnsAnswer{ttls, values, names, data}, false);
    // No answer of this type counts as zero records, so it is not taken for a negative result;
    // other counts pass through unchanged.
    if (count == TResolver::kNoAnswer) count = 0;
    names.clear();
    for (int i = 0; i < count; ++i) names.push_back(TAddress::V6(data[size_t(i)].data()).Text());
    return count;
  };
}

void TDestination::Clear() {
  Host.clear();
  Port = 0;
  Address.clear();
  Exchanger.clear();
  Unresolved = false;
}

// Clear() runs before `host` is copied, so the argument must not refer to this object's own Host.
// Host and Port stay set even when no address is found; Count() tells whether the lookup gave one.
void TDestination::SetHost(const std::string& host, int port) {
  Clear();
  Host = host;
  Port = port;
  // An address is stored as given, without a lookup, and gets an empty exchanger name beside it.
  if (IsAddressText(host) || TAddress::Parse(host)) {
    Address.push_back(host);
    Exchanger.resize(1);
    return;
  }
  for (const std::string& address : AddressesOf(Lookup, host)) {
    if (Count() >= kMaxAddress) break;
    Write(
        Log, 3,
        Format("QUEUE-THREAD lookup %s %s ->%s", TypeText(address), host.c_str(), address.c_str()));
    Address.push_back(address);
  }
  // Exchanger is kept as long as Address, so that one index serves both lists.
  Exchanger.resize(Address.size());
}

// A port set earlier is kept; only after Clear(), when Port is 0, does the SMTP port 25 come in.
bool TDestination::AddAddress(const std::string& text, const std::string& exchanger) {
  if (Count() >= kMaxExchangerAddress) return false;
  Address.push_back(text);
  Exchanger.push_back(exchanger);
  if (Port == 0) Port = 25;
  return true;
}

// Outside the list, `address` and `port` are left untouched.
bool TDestination::GetAddress(int index, std::string& address, int& port) const {
  if (index < 0 || index >= Count()) return false;
  address = Address[index];
  port = Port;
  return true;
}

std::string TDestination::ExchangerOf(int index) const {
  return index >= 0 && index < static_cast<int>(Exchanger.size()) ? Exchanger[size_t(index)] : "";
}

// With Host "Mail.Example.org" and port 587 this gives "mail.example.org:587"; without a host, the
// domain alone. Lower case makes differently written names share one entry.
std::string TDestination::Name(const std::string& domain) const {
  std::string name = Host.empty() ? domain : Format("%s:%d", Host.c_str(), Port);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

std::vector<TMxCandidate> OrderMxCandidates(const std::vector<TMxCandidate>& candidates,
                                            size_t limit) {
  // A stable sort by preference keeps the found order within a preference.
  std::vector<const TMxCandidate*> sorted;
  // The pointers refer to the caller's list, which outlives them; only the candidates kept at the
  // end are copied.
  for (const TMxCandidate& candidate : candidates)
    if (candidate.Preference >= 0 && candidate.Preference < kPreferenceLimit)
      sorted.push_back(&candidate);
  std::stable_sort(sorted.begin(), sorted.end(), [](const TMxCandidate* a, const TMxCandidate* b) {
    return a->Preference < b->Preference;
  });
  std::vector<TMxCandidate> out;
  for (const TMxCandidate* candidate : sorted) {
    if (out.size() >= limit) break;
    // Since the list is sorted by now, a repeated address keeps its lowest preference: A at 20, B
    // at 10 and A at 10 come out as B, A. Repeats do not count towards `limit`.
    auto same = [&](const TMxCandidate& taken) { return taken.Address == candidate->Address; };
    if (std::none_of(out.begin(), out.end(), same)) out.push_back(*candidate);
  }
  return out;
}

std::vector<TMxCandidate> LookupMx(const TLookup& lookup, TOneLog* log, const std::string& domain,
                                   bool mxOnly, const TLifetime* alive, bool* unresolved) {
  std::vector<uint32_t> preferences;
  std::vector<std::string> exchangers;
  int count = lookup(domain, kTypeMx, preferences, exchangers);
  // Starts with the outcome of the MX question; the address lookups below can only set it, not
  // clear it.
  bool failed = count == TDns::kLookupFailed;
  if (count < 1) Write(log, 1, Format("QUEUE-THREAD ERROR lookup MX %s not found", domain.c_str()));
  // Bounds the loop by both lists, as each record needs a preference and a name. A negative count
  // stays negative and the loop is skipped.
  count =
      std::min({count, static_cast<int>(preferences.size()), static_cast<int>(exchangers.size())});

  std::vector<TMxCandidate> candidates;
  for (int i = 0; i < count; ++i) {
    // Checked before each exchanger because every name may cost further lookups. The early return
    // leaves `*unresolved` as the caller set it.
    if (alive && !alive->Alive()) return {};
    std::string name = exchangers[i];
    int preference = static_cast<int>(preferences[i]);
    Write(log, 3,
          Format("QUEUE-THREAD lookup MX %s -> %s %d", domain.c_str(), name.c_str(), preference));
    // An exchanger given as an address needs no lookup. The root dot of a DNS name is removed, and
    // the exchanger name stays empty.
    if (IsAddressText(name)) {
      if (!name.empty() && name.back() == '.') name.pop_back();
      candidates.push_back({name, preference, ""});
      continue;
    }
    for (const std::string& address : AddressesOf(lookup, name, &failed)) {
      Write(log, 3,
            Format("QUEUE-THREAD lookup %s %s ->%s", TypeText(address), name.c_str(),
                   address.c_str()));
      candidates.push_back({address, preference, name});
    }
  }
  // Reached also when MX records exist but none of them led to an address. Preference 1 only has
  // to be within the accepted range, since these are then the only candidates.
  if (candidates.empty() && !mxOnly) {
    for (const std::string& address : AddressesOf(lookup, domain, &failed)) {
      Write(log, 3,
            Format("QUEUE-THREAD lookup %s (from domain) %s ->%s", TypeText(address),
                   domain.c_str(), address.c_str()));
      candidates.push_back({address, 1, domain});
    }
  }
  if (alive && !alive->Alive()) return {};
  // Addresses found are tried even when another lookup failed.
  if (unresolved) *unresolved = failed && candidates.empty();
  return OrderMxCandidates(candidates);
}

// Tries smart host, address literal and exchangers in turn, each only while `dest` has no address
// yet.
TRouteAuth RouteDomain(const std::string& domain, const std::vector<TSmartHostEntry>& hosts,
                       bool mxOnly, TDestination& dest, const TLifetime* alive) {
  TRouteAuth auth;
  dest.Clear();
  if (auto host = FindSmartHost(hosts, domain)) {
    Write(dest.Log, 3,
          Format("QUEUE-THREAD Domain address found (%s -> %s:%d) from host.dat", domain.c_str(),
                 host->Server.c_str(), host->Port));
    dest.SetHost(host->Server, host->Port);
    // The credentials are filled in only once the smart host has an address. Otherwise the route
    // falls through to the steps below, and the password must not go along to another server.
    if (dest.Count() > 0) auth.SmartHost = host->Server;
    if (dest.Count() > 0 && host->Auth) {
      auth.Auth = true;
      auth.User = host->User;
      auth.Password = host->Password;
    }
  }
  // "[1.2.3.4]" and shorter texts are not taken as literals.
  if (dest.Count() == 0 && domain.size() > 9 && domain.front() == '[' && domain.back() == ']') {
    std::optional<TAddress> v6 = TAddress::ParseLiteral(domain);
    dest.SetHost(v6 && v6->IsV6() ? v6->Text() : domain.substr(1, domain.size() - 2), 25);
  }
  // A smart host that gave no address has left its Host and Port behind. Clearing them makes
  // Name() speak of the domain again and lets AddAddress choose port 25.
  if (dest.Count() == 0) {
    // Exchangers are always reached on port 25 without authentication.
    dest.Clear();
    bool unresolved = false;
    for (const TMxCandidate& candidate :
         LookupMx(dest.Lookup, dest.Log, domain, mxOnly, alive, &unresolved))
      dest.AddAddress(candidate.Address, candidate.Exchanger);
    // Set after the clearing above, which resets it.
    dest.Unresolved = unresolved;
  }
  return auth;
}

// The prefixes "S " and "D " keep a smart host's key apart from a domain's. User and password are
// part of the key, so the same server with other credentials is another route. "Example.ORG"
// without a smart host gives "D example.org".
std::string RouteKey(const std::string& domain, const std::vector<TSmartHostEntry>& hosts,
                     bool smartHost) {
  if (smartHost) {
    if (auto host = FindSmartHost(hosts, domain))
      return Format("S %s:%d", host->Server.c_str(), host->Port) +
             (host->Auth ? "\t" + host->User + "\t" + host->Password : std::string());
  }
  std::string key = "D " + domain;
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

}  // namespace pelmar
