// Destination address selection; see addressorder.h.
#include "net/addressorder.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace pelmar {

namespace {

// The default policy table of RFC 6724, section 2.1; an IPv4 address is
// matched in its mapped form (::ffff:0:0/96).
struct TPolicy {
  const char* Prefix;
  int Precedence;
  int Label;
};
constexpr TPolicy kPolicies[] = {
    {"::1/128", 50, 0},   {"::/0", 40, 1},      {"::ffff:0:0/96", 35, 4},
    {"2002::/16", 30, 2}, {"2001::/32", 5, 5},  {"fc00::/7", 3, 13},
    {"::/96", 1, 3},      {"fec0::/10", 1, 11}, {"3ffe::/16", 1, 12},
};

// The bits two addresses share from the start, in their sixteen bytes.
int CommonBits(const TAddress& a, const TAddress& b) {
  int bits = 0;
  for (size_t i = 0; i < 16; ++i) {
    const uint8_t differ = a.Bytes()[i] ^ b.Bytes()[i];
    if (differ == 0) {
      bits += 8;
      continue;
    }
    for (uint8_t mask = 0x80; (differ & mask) == 0; mask >>= 1) ++bits;
    break;
  }
  return bits;
}

const TPolicy& PolicyOf(const TAddress& address) {
  static const std::vector<TPrefix> prefixes = [] {
    std::vector<TPrefix> out;
    for (const TPolicy& policy : kPolicies) {
      const std::string_view text = policy.Prefix;
      const size_t slash = text.find('/');
      // Bits counted over the sixteen bytes, IPv4 ones in their mapped form.
      out.push_back({*TAddress::Parse(text.substr(0, slash)),
                     std::stoi(std::string(text.substr(slash + 1)))});
    }
    return out;
  }();
  // The longest matching prefix decides; ::/0 matches every address.
  size_t best = 1;
  for (size_t i = 0; i < prefixes.size(); ++i)
    if (prefixes[i].Bits > prefixes[best].Bits &&
        CommonBits(address, prefixes[i].Base) >= prefixes[i].Bits)
      best = i;
  return kPolicies[best];
}

// Scopes of RFC 6724, section 3.1 (IPv4 as in section 3.2).
enum TScope : int { kLinkLocal = 2, kSiteLocal = 5, kGlobal = 14 };

int ScopeOf(const TAddress& address) {
  if (address.IsLoopback() || address.IsLinkLocal()) return kLinkLocal;
  if (address.IsV6() && address.Bytes()[0] == 0xfe && (address.Bytes()[1] & 0xc0) == 0xc0)
    return kSiteLocal;
  return kGlobal;
}

struct TCandidate {
  TAddress Destination;
  std::optional<TAddress> Source;
};

// True when `a` goes before `b`: the rules of RFC 6724, section 6, that
// need no more than the addresses (3, 4 and 7 don't apply here).
bool Before(const TCandidate& a, const TCandidate& b) {
  if (a.Source.has_value() != b.Source.has_value()) return a.Source.has_value();  // rule 1
  if (!a.Source) return false;
  const TAddress& da = a.Destination;
  const TAddress& db = b.Destination;
  const bool scopeA = ScopeOf(da) == ScopeOf(*a.Source);
  const bool scopeB = ScopeOf(db) == ScopeOf(*b.Source);
  if (scopeA != scopeB) return scopeA;  // rule 2
  const bool labelA = PolicyOf(da).Label == PolicyOf(*a.Source).Label;
  const bool labelB = PolicyOf(db).Label == PolicyOf(*b.Source).Label;
  if (labelA != labelB) return labelA;  // rule 5
  const int precedenceA = PolicyOf(da).Precedence;
  const int precedenceB = PolicyOf(db).Precedence;
  if (precedenceA != precedenceB) return precedenceA > precedenceB;  // rule 6
  if (ScopeOf(da) != ScopeOf(db)) return ScopeOf(da) < ScopeOf(db);  // rule 8
  if (da.IsV6() && db.IsV6()) {                                      // rule 9
    const int sharedA = std::min(CommonBits(da, *a.Source), 64);
    const int sharedB = std::min(CommonBits(db, *b.Source), 64);
    if (sharedA != sharedB) return sharedA > sharedB;
  }
  return false;  // rule 10
}

// The families in turn, each in its own order, the first address's first.
std::vector<TAddress> Interleaved(const std::vector<TAddress>& sorted) {
  std::vector<TAddress> first, other;
  for (const TAddress& a : sorted)
    (a.Family() == sorted.front().Family() ? first : other).push_back(a);
  std::vector<TAddress> out;
  for (size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

}  // namespace

std::optional<TAddress> SystemSource(const TAddress& destination) {
  sockaddr_storage to;
  const socklen_t length = destination.ToSockaddr(9, to);
  if (length == 0) return std::nullopt;
  const int handle = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (handle == -1) return std::nullopt;
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  const bool routed = connect(handle, reinterpret_cast<const sockaddr*>(&to), length) == 0 &&
                      getsockname(handle, reinterpret_cast<sockaddr*>(&from), &fromLength) == 0;
  close(handle);
  if (!routed) return std::nullopt;
  return TAddress::FromSockaddr(from);
}

std::vector<TAddress> OrderDestinations(std::vector<TAddress> addresses,
                                        const TSourceOf& sourceOf) {
  if (addresses.size() < 2) return addresses;
  std::vector<TCandidate> candidates;
  for (const TAddress& a : addresses) candidates.push_back({a, sourceOf(a)});
  std::stable_sort(candidates.begin(), candidates.end(), Before);
  for (size_t i = 0; i < candidates.size(); ++i) addresses[i] = candidates[i].Destination;
  return Interleaved(addresses);
}

}  // namespace pelmar
