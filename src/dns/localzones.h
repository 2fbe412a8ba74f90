// TLocalZones: the names of one view that the DNS server answers itself,
// authoritatively, without asking any other server.
//
// A name is local in one of three ways:
//   - it lies in a zone: one of a zone file, a reverse zone made for the
//     private addresses among the records (a /24 of IPv4, a /64 of IPv6), or
//     a name of the hosts file or of the mail server outside every zone
//     (which then is a zone of its own). Every name inside a zone is
//     answered here: NXDOMAIN when it has no records, NODATA when it has
//     none of the type asked;
//   - it has typed records only (the mail domain's MX outside every zone):
//     those types are answered here, the name's other types resolved as
//     usual.
// A zone without an SOA of its own gets a made one, so that negative
// answers can be kept by the asker for kLocalNegativeTtl.
//
//   Add(record, whole): adds a record; `whole` makes its name a zone unless
//     it already lies in one (see above).
//   AddZone(apex, soa): a zone; without `soa` a made one.
//   AddReverse(address, name): the PTR of an address, unless its name has
//     PTR records already; a private address gets its reverse zone.
//   Finish(): to be called once all is added, before the first Find.
//   Find(name, type): the answer: the records (CNAMEs followed within the
//     local names, at most kMaxChain), or NODATA or NXDOMAIN with the
//     zone's SOA; `Chase` names a CNAME target outside the local names that
//     still has to be resolved. Type ANY gives every record of the name.
//     NotLocal: the name is not answered here. A name a zone lacks takes
//     the records of the wildcard "*." below its closest encloser (RFC
//     4592), owned by the name asked.
// Finished, a TLocalZones is read only: any thread may call Find.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dns/zonefile.h"
#include "net/address.h"

namespace pelmar {

class TLocalZones {
 public:
  static constexpr int kMaxChain = 8;
  static constexpr int32_t kLocalNegativeTtl = 300;

  enum class TOutcome { NotLocal, Answer, NoData, NoName };
  struct TResult {
    TOutcome Outcome = TOutcome::NotLocal;
    std::vector<const TZoneRecord*> Records;
    std::vector<std::string> Owners;   // the name each record answers for, as asked
    const TZoneRecord* Soa = nullptr;  // negative answers
    std::string Chase;
  };

  void Add(TZoneRecord record, bool whole);
  void AddZone(const std::string& apex, const TZoneRecord* soa);
  void AddReverse(const TAddress& address, const std::string& name, int32_t ttl);
  void Finish();
  TResult Find(const std::string& name, uint16_t type) const;

  size_t Names() const { return names_.size(); }
  size_t Zones() const { return zones_.size(); }
  bool Empty() const { return names_.empty() && zones_.empty(); }
  // The apex of the zone that holds `name` (lower case), if any.
  const std::string* ZoneOf(const std::string& lowered) const;

 private:
  struct TNode {
    std::vector<TZoneRecord> Records;
    bool Whole = false;
  };
  const TNode* Node(const std::string& lowered) const;
  // The wildcard ("*.") node that stands for a name the zone lacks.
  const TNode* Wildcard(const std::string& lowered, const std::string& apex) const;

  // Looked up by the suffixes of a name without copying them.
  struct THash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  template <typename T>
  using TByName = std::unordered_map<std::string, T, THash, std::equal_to<>>;

  TByName<TNode> names_;        // by lower-case name
  TByName<TZoneRecord> zones_;  // apex: its SOA
  // Names with names below them inside a zone.
  std::unordered_set<std::string, THash, std::equal_to<>> interior_;
};

// The lower-case form of a name, with its final dot.
std::string LoweredName(const std::string& name);

}  // namespace pelmar
