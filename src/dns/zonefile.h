// The files the office's own names are written in: zone files in the
// master-file form (RFC 1035 section 5) and the hosts form of /etc/hosts.
//
//   ParseZoneText(text, origin, path, records, problems): the records of a
//     zone file. Understood: $ORIGIN, $TTL, "@", names relative to the
//     origin, an empty owner for the previous one, TTLs with the units s, m,
//     h, d and w, the class IN, records spread over lines in parentheses,
//     ";" comments, quoted strings with \X and \DDD escapes; the types A,
//     AAAA, CNAME, MX, NS, PTR, SOA, SRV and TXT. Every entry it can't read
//     (another type or class, $INCLUDE, a bad name or value, parentheses or
//     quotes left open) is left out and adds a problem (the path, its line,
//     what is wrong).
//   ParseHostsText(text, path, lines, problems): "address name alias..."
//     lines, "#" comments; a line without an IPv4 or IPv6 address or with a
//     name that is no host name is left out with a problem.
//   ReadTextFile(path, out): the whole file, at most kMaxZoneFileBytes; false when
//     it can't be read, is larger or is no regular file.
//   EncodeName(text, origin, labels): the name in label form with its zero
//     byte (relative names completed with `origin`, "@" the origin itself);
//     false for an empty label, a label over 63 bytes, a name over 255.
// Names in the records are absolute text ending in "." as written; record
// data is in wire form with names uncompressed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/conf.h"
#include "net/address.h"

namespace pelmar {

struct TZoneRecord {
  std::string Name;
  uint16_t Type = 0;
  int32_t Ttl = 0;
  std::vector<uint8_t> Data;
  int Line = 0;  // where the file wrote it, for what is said about it
};

struct THostsLine {
  TAddress Address;
  std::vector<std::string> Names;  // absolute, the canonical one first
};

constexpr size_t kMaxZoneFileBytes = size_t(16) << 20;
constexpr int32_t kDefaultZoneTtl = 3600;

void ParseZoneText(std::string_view text, const std::string& origin, const std::string& path,
                   std::vector<TZoneRecord>& records, std::vector<TConfProblem>& problems);
void ParseHostsText(std::string_view text, const std::string& path, std::vector<THostsLine>& lines,
                    std::vector<TConfProblem>& problems);
bool ReadTextFile(const std::string& path, std::string& out);
bool EncodeName(std::string_view text, const std::string& origin, std::vector<uint8_t>& labels);
// The absolute text form of a name as written in a file ("" when it is none).
std::string AbsoluteName(std::string_view text, const std::string& origin);
// The A or AAAA record of `address`, and the address such a record holds.
TZoneRecord AddressRecord(const std::string& name, const TAddress& address, int32_t ttl);
TAddress AddressOf(const TZoneRecord& record);

}  // namespace pelmar
