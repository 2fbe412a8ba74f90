// Host lists: token parsing, matching and display form.
#include "net/hostlist.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include "foundation/conf.h"
#include "net/address.h"

namespace pelmar {

namespace {

// Parses the tokens of a host list into TAclEntry values, matches peers against them and prints
// them back. AclAdd sends a token with a colon to V6Entry and others through SplitToken and
// ParseAddress; IPv4 entries keep start, end and mask, IPv6 ones a first and last address. Both
// AclMatch overloads and AclText tell the families apart by whether First is valid.
constexpr uint32_t kAllOnes = 0xffffffffu;

bool IsDigitsAndDots(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Shifting a 32-bit number by 32 is undefined, so 0 bits is a case of its own. 8 bits give
// 0xff000000, that is 255.0.0.0.
uint32_t PrefixMask(int bits) { return bits == 0 ? 0 : htonl(kAllOnes << (32 - bits)); }

// A dotted address of exactly four pieces of 0..255, or a single number
// 0..32 taken as a prefix length. Host byte order is never exposed.
std::optional<uint32_t> ParseAddress(std::string_view text) {
  if (text.empty() || !IsAddressText(text)) return std::nullopt;
  int dots = static_cast<int>(std::count(text.begin(), text.end(), '.'));
  if (dots == 0) {
    if (text.size() > 2 || text.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    // At most two digits get here, so stoi can't throw; "33" is refused next.
    int bits = std::stoi(std::string(text));
    if (bits > 32) return std::nullopt;
    return PrefixMask(bits);
  }
  uint32_t address;
  // The dot count is checked first, so a short form such as "10.1" is refused without asking
  // TextToIp.
  if (dots != 3 || !TextToIp(text, address)) return std::nullopt;
  return address;
}

// The mask given by the trailing zero octets of an address.
uint32_t NaturalMask(uint32_t address) {
  uint32_t host = ntohl(address);
  if (host & 0x000000ffu) return kAllOnes;
  if (host & 0x0000ff00u) return htonl(0xffffff00u);
  if (host & 0x00ff0000u) return htonl(0xffff0000u);
  if (host & 0xff000000u) return htonl(0xff000000u);
  return 0;
}

// Views into the token, valid only as long as its text is.
struct TPieces {
  std::string_view start;
  std::optional<std::string_view> end;
  std::optional<std::string_view> mask;
};

// The forms of a token, tried in order: start-end/mask, start-end,
// start/mask, start, and anything up to '/' with the rest as mask.
std::optional<TPieces> SplitToken(std::string_view token) {
  size_t dash = token.find('-');
  size_t slash = token.find('/');
  if (dash != std::string_view::npos && slash != std::string_view::npos && dash < slash) {
    TPieces p{token.substr(0, dash), token.substr(dash + 1, slash - dash - 1),
              token.substr(slash + 1)};
    if (IsDigitsAndDots(p.start) && IsDigitsAndDots(*p.end) && IsDigitsAndDots(*p.mask)) return p;
  }
  if (dash != std::string_view::npos && slash == std::string_view::npos) {
    TPieces p{token.substr(0, dash), token.substr(dash + 1), std::nullopt};
    if (IsDigitsAndDots(p.start) && IsDigitsAndDots(*p.end)) return p;
  }
  if (slash != std::string_view::npos) {
    TPieces p{token.substr(0, slash), std::nullopt, token.substr(slash + 1)};
    if (IsDigitsAndDots(p.start) && IsDigitsAndDots(*p.mask)) return p;
  }
  if (IsDigitsAndDots(token)) return TPieces{token, std::nullopt, std::nullopt};
  if (slash != std::string_view::npos)
    return TPieces{token.substr(0, slash), std::nullopt, token.substr(slash + 1)};
  return std::nullopt;
}

// "address", "address/bits" or "first-last" of IPv6 addresses.
std::optional<TAclEntry> V6Entry(std::string_view token) {
  TAclEntry entry;
  const size_t dash = token.find('-');
  if (dash != std::string_view::npos) {
    std::optional<TAddress> first = TAddress::Parse(token.substr(0, dash));
    std::optional<TAddress> last = TAddress::Parse(token.substr(dash + 1));
    // Mixed families and a range that runs backwards are refused.
    if (!first || !last || !first->IsV6() || !last->IsV6() || *last < *first) return std::nullopt;
    entry.First = *first;
    entry.Last = *last;
    return entry;
  }
  std::optional<TPrefix> prefix = TPrefix::Parse(token);
  if (!prefix || !prefix->Base.IsV6()) return std::nullopt;
  entry.First = prefix->Base;
  entry.Last = prefix->Last();
  // Bits stays -1 for a range, which is how AclText knows to print both ends.
  entry.Bits = prefix->Bits;
  return entry;
}

}  // namespace

bool TAcl::AclAdd(std::string_view token) {
  if (IsKey(token, "all")) {
    // Start, End and Mask stay 0, which matches any IPv4 peer by the ordinary comparison; the All
    // flag is what IPv6 peers are checked against.
    TAclEntry all;
    all.All = true;
    entries_.push_back(all);
    return true;
  }
  if (token.find(':') != std::string_view::npos) {
    std::optional<TAclEntry> entry = V6Entry(token);
    if (entry) entries_.push_back(*entry);
    return entry.has_value();
  }
  std::optional<TPieces> pieces = SplitToken(token);
  if (!pieces) return false;
  if (!IsAddressText(pieces->start) || (pieces->end && !IsAddressText(*pieces->end)) ||
      (pieces->mask && !IsAddressText(*pieces->mask))) {
    return false;
  }
  std::optional<uint32_t> start = ParseAddress(pieces->start);
  if (!start) return false;
  TAclEntry entry;
  entry.Start = *start;
  entry.Mask = NaturalMask(*start);
  if (pieces->end) {
    std::optional<uint32_t> end = ParseAddress(*pieces->end);
    if (!end) return false;
    entry.End = *end;
    entry.Mask = NaturalMask(*end);
  }
  if (pieces->mask) {
    std::optional<uint32_t> mask = ParseAddress(*pieces->mask);
    if (!mask) return false;
    entry.Mask = *mask;
  }
  if ((entry.Start & ~entry.Mask) || (entry.End & ~entry.Mask)) {
    entry.Start &= entry.Mask;
    entry.End &= entry.Mask;
  }
  entries_.push_back(entry);
  return true;
}

bool TAcl::AclMatch(const TAddress& peer) const {
  if (peer.IsV4()) return AclMatch(peer.V4Value());
  // An address of neither family matches nothing, not even "all".
  if (!peer.IsV6()) return false;
  return std::any_of(entries_.begin(), entries_.end(), [&peer](const TAclEntry& e) {
    return e.All || (e.First.Valid() && e.First <= peer && peer <= e.Last);
  });
}

bool TAcl::AclMatch(uint32_t peer) const {
  for (const TAclEntry& e : entries_) {
    // An IPv6 entry has zero Start, End and Mask and would otherwise match every IPv4 peer.
    if (e.First.Valid()) continue;
    uint32_t v = ntohl(peer & e.Mask);
    if (e.End == 0 ? v == ntohl(e.Start) : ntohl(e.Start) <= v && v <= ntohl(e.End)) return true;
  }
  return false;
}

std::string TAcl::AclText(const TAclEntry& entry) {
  // IPv6 entries have these three numbers at zero as well, hence the check of First.
  if (entry.Start == 0 && entry.End == 0 && entry.Mask == 0 && !entry.First.Valid()) return "ALL";
  if (entry.First.Valid()) {
    if (entry.Bits < 0) return entry.First.Text() + "-" + entry.Last.Text();
    return TPrefix{entry.First, entry.Bits}.Text();
  }
  std::string text = IpToText(entry.Start);
  if (entry.End != 0 && entry.End != entry.Start) text += "-" + IpToText(entry.End);
  switch (ntohl(entry.Mask)) {
    case kAllOnes:
      break;
    case 0xffffff00u:
      text += "/24";
      break;
    case 0xffff0000u:
      text += "/16";
      break;
    case 0xff000000u:
      text += "/8";
      break;
    default:
      text += "/" + IpToText(entry.Mask);
      break;
  }
  return text;
}

void TAcl::SetTokens(const std::vector<std::string>& tokens) {
  entries_.clear();
  for (const std::string& token : tokens) AclAdd(token);
}

}  // namespace pelmar
