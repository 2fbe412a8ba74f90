// `TAcl`: one host list (`AllowHosts` or `DenyHosts` of relay control, the
// hosts the DNS server resolves for).
//
// Each token of a host-list line becomes one entry: "all", a single address
// or network (its trailing zero octets give the natural mask), a range
// "a-b", and either of them under an explicit mask "/n" or "/w.x.y.z".
// IPv6 entries are an address, a prefix "2001:db8::/32" or a range "a-b".
//
//   AclAdd(token): appends the entry; false (and nothing added) for a token
//     that fits no form or holds a bad number.
//   AclMatch(peer): true when some entry matches the peer address: "all"
//     every peer, the other entries those of their own family.
//   AclText(entry): the display form of the settings dialog ("ALL",
//     "10.0.0.0/8", "192.168.0.10-192.168.0.20", "2001:db8::/32").
// IPv4 addresses and masks are 32-bit numbers in network byte order. A list
// is built once at engine start and only read afterwards: no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/address.h"

namespace pelmar {

struct TAclEntry {
  uint32_t Start = 0;  // the address, or the first of a range
  uint32_t End = 0;    // the last address of a range; 0 for a single entry
  uint32_t Mask = 0;   // applied to the peer address before comparing
  // An IPv6 entry: the first and the last address it takes (IPv4 entries
  // leave them without an address), and its prefix length, -1 for a range.
  TAddress First, Last;
  int Bits = -1;
  bool All = false;  // "all": the peers of both families
};

class TAcl {
 public:
  bool AclAdd(std::string_view token);
  bool AclMatch(uint32_t peer) const;
  bool AclMatch(const TAddress& peer) const;
  static std::string AclText(const TAclEntry& entry);

  // Replaces the list by the entries of the tokens of one settings line
  // (bad tokens are skipped; no tokens empty the list).
  void SetTokens(const std::vector<std::string>& tokens);
  void Clear() { entries_.clear(); }
  const std::vector<TAclEntry>& Entries() const { return entries_; }

 private:
  std::vector<TAclEntry> entries_;
};

}  // namespace pelmar
