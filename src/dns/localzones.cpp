// The local names of one view; see localzones.h.
#include "dns/localzones.h"

#include <algorithm>
#include <cctype>

#include "dns/dnspacket.h"

namespace pelmar {

namespace {

// Keeps the names of one view in hash maps and works out the answer to a question from them.
// Records, zones and reverse names go in first, in any number of calls; Finish then fills in what
// follows from the whole set: zones for names that lie in none, and the names that exist only
// because others lie below them. Find reads the result, climbing from a name to its parents to get
// its zone or wildcard. Map keys are lower case with a final dot, and a result points into the
// maps, so it must not outlive the object.
constexpr int32_t kMadeSoaTtl = TLocalZones::kLocalNegativeTtl;

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift : {24, 16, 8, 0}) out.push_back(uint8_t(value >> shift));
}

// The SOA of a zone that has none of its own: this server as its master,
// its negative answers kept for kLocalNegativeTtl.
TZoneRecord MadeSoa(const std::string& apex) {
  TZoneRecord soa{apex, kTypeSoa, kMadeSoaTtl, {}};
  std::vector<uint8_t> labels;
  // EncodeName clears its output, so the first name is copied into the data before `labels` is
  // used again. For "lab.example." the data is that name, "hostmaster.lab.example." and the five
  // numbers.
  EncodeName(apex, ".", labels);
  soa.Data = labels;
  EncodeName(apex == "." ? "hostmaster." : "hostmaster." + apex, ".", labels);
  soa.Data.insert(soa.Data.end(), labels.begin(), labels.end());
  for (uint32_t value : {1u, 3600u, 900u, 86400u, uint32_t(TLocalZones::kLocalNegativeTtl)})
    Put32(soa.Data, value);
  return soa;
}

// The suffix of `name` after its first label ("" for the root).
std::string_view Parent(std::string_view name) {
  // The name must end in a dot: "a.b." gives "b.", "b." gives "." and "." gives "", which ends the
  // climbing loops. Without any dot the same name would come back and such a loop would not end.
  if (name == ".") return "";
  const size_t dot = name.find('.');
  return dot + 1 >= name.size() ? std::string_view(".") : name.substr(dot + 1);
}

// The reverse zone made for a private address: its /24 or /64.
std::optional<std::string> PrivateReverseZone(const TAddress& address) {
  auto in = [&](const char* prefix) { return TPrefix::Parse(prefix)->Contains(address); };
  const bool isPrivate = address.IsV4()
                             ? in("10.0.0.0/8") || in("172.16.0.0/12") || in("192.168.0.0/16") ||
                                   in("127.0.0.0/8") || in("169.254.0.0/16") || in("100.64.0.0/10")
                             : in("fc00::/7") || in("fe80::/10") || in("::1/128");
  if (!isPrivate) return std::nullopt;
  const std::string full = address.ReverseName();
  // Drop the labels of the host part: one of IPv4, sixteen nibbles of IPv6.
  size_t at = 0;
  for (int i = 0; i < (address.IsV4() ? 1 : 16); ++i) at = full.find('.', at) + 1;
  return full.substr(at);
}

}  // namespace

std::string LoweredName(const std::string& name) {
  std::string out = name;
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

void TLocalZones::Add(TZoneRecord record, bool whole) {
  TNode& node = names_[LoweredName(record.Name)];
  // Set before the search for duplicates, so a repeated record can still make its name whole. The
  // TTL isn't compared: the first one stays.
  node.Whole = node.Whole || whole;
  for (const TZoneRecord& had : node.Records)
    if (had.Type == record.Type && had.Data == record.Data) return;
  node.Records.push_back(std::move(record));
}

void TLocalZones::AddZone(const std::string& apex, const TZoneRecord* soa) {
  const std::string lowered = LoweredName(apex);
  // A later call for the same apex replaces its SOA.
  zones_.insert_or_assign(lowered, soa != nullptr ? *soa : MadeSoa(apex));
}

void TLocalZones::AddReverse(const TAddress& address, const std::string& name, int32_t ttl) {
  const std::string reverse = address.ReverseName();
  // The first name given for an address keeps the PTR, so the order of the calls decides between
  // several names.
  if (const TNode* node = Node(reverse))
    for (const TZoneRecord& record : node->Records)
      if (record.Type == kTypePtr) return;
  TZoneRecord ptr{reverse, kTypePtr, ttl, {}};
  if (!EncodeName(name, ".", ptr.Data)) return;
  Add(std::move(ptr), true);
  // ZoneOf also finds a larger zone around this one, such as a loaded "168.192.in-addr.arpa.",
  // which then keeps its own SOA.
  if (std::optional<std::string> zone = PrivateReverseZone(address); zone && !ZoneOf(*zone))
    AddZone(*zone, nullptr);
}

void TLocalZones::Finish() {
  for (const auto& [name, node] : names_)
    if (node.Whole && ZoneOf(name) == nullptr) zones_.emplace(name, MadeSoa(name));
  // Names that lie above others in a zone exist even without records.
  for (const auto& [name, node] : names_) {
    // Needs the zones completed by the loop above. With "a.b.example." in the zone "example.",
    // this adds "b.example." but not the apex.
    const std::string* apex = ZoneOf(name);
    if (apex == nullptr) continue;
    for (std::string_view up = Parent(name); !up.empty() && up.size() > apex->size();
         up = Parent(up))
      interior_.emplace(up);
  }
}

const std::string* TLocalZones::ZoneOf(const std::string& lowered) const {
  // The longest suffix is tried first, so a zone nested in another wins.
  for (std::string_view suffix = lowered; !suffix.empty(); suffix = Parent(suffix)) {
    const auto zone = zones_.find(suffix);
    if (zone != zones_.end()) return &zone->first;
  }
  return nullptr;
}

const TLocalZones::TNode* TLocalZones::Wildcard(const std::string& lowered,
                                                const std::string& apex) const {
  // The closest encloser: the longest name above that exists in the zone.
  for (std::string_view up = Parent(lowered); up.size() >= apex.size(); up = Parent(up)) {
    const std::string above(up);
    if (above != apex && !names_.contains(above) && !interior_.contains(above)) continue;
    return Node(above == "." ? "*." : "*." + above);
  }
  return nullptr;
}

const TLocalZones::TNode* TLocalZones::Node(const std::string& lowered) const {
  const auto found = names_.find(lowered);
  return found == names_.end() ? nullptr : &found->second;
}

TLocalZones::TResult TLocalZones::Find(const std::string& name, uint16_t type) const {
  TResult result;
  std::string current = name;
  // The bound also ends a CNAME loop: at most kMaxChain + 1 names are looked up.
  for (int step = 0; step <= kMaxChain; ++step) {
    const std::string lowered = LoweredName(current);
    const std::string* zone = ZoneOf(lowered);
    const TNode* node = Node(lowered);
    if (node == nullptr && zone != nullptr && !interior_.contains(lowered))
      node = Wildcard(lowered, *zone);
    // Call only when `zone` is set. Records gathered earlier in the chain stay in the result
    // beside the negative outcome.
    auto inside = [&](TOutcome outcome) {
      result.Outcome = outcome;
      result.Soa = &zones_.at(*zone);
    };
    if (node == nullptr) {
      if (zone != nullptr)
        inside(interior_.contains(lowered) ? TOutcome::NoData : TOutcome::NoName);
      else if (step > 0) result.Chase = current;
      return result;
    }
    const TZoneRecord* alias = nullptr;
    const size_t before = result.Records.size();
    for (const TZoneRecord& record : node->Records) {
      // A question for CNAME or ANY takes the alias as an ordinary record, so it isn't followed.
      if (record.Type == type || type == kTypeAny) {
        result.Records.push_back(&record);
        result.Owners.push_back(current);
      } else if (record.Type == kTypeCname) {
        alias = &record;
      }
    }
    if (result.Records.size() > before) {
      result.Outcome = TOutcome::Answer;
      return result;
    }
    if (alias != nullptr) {
      result.Outcome = TOutcome::Answer;
      result.Records.push_back(alias);
      result.Owners.push_back(current);
      current = LabelsToName(alias->Data.data(), int(alias->Data.size()));
      continue;
    }
    if (zone != nullptr) inside(TOutcome::NoData);
    else if (step > 0) result.Chase = current;  // typed records only: other types resolved
    return result;
  }
  return result;  // a chain longer than kMaxChain: what was found of it
}

}  // namespace pelmar
