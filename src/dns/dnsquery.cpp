// Query messages and the answers that match them. See dnsquery.h.
#include "dns/dnsquery.h"

#include <sys/random.h>

#include <cstring>

#include "dns/dnspacket.h"
#include "net/address.h"

namespace pelmar {

namespace {

constexpr int kHeaderLength = 12;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool InZone(const std::string& name, const std::string& zone) {
  if (zone == ".") return true;
  if (name.size() < zone.size()) return false;
  const std::string tail = name.substr(name.size() - zone.size());
  if (!SameName(tail, zone)) return false;
  // Whole labels only: "badexample.test." is not inside "example.test.".
  return name.size() == zone.size() || name[name.size() - zone.size() - 1] == '.';
}

uint16_t RandomQueryId() {
  uint16_t id = 0;
  while (getrandom(&id, sizeof id, 0) != sizeof id) {
  }
  return id;
}

int BuildQuery(uint16_t id, bool recursion, const std::string& name, uint16_t type, uint16_t qclass,
               uint8_t (&out)[kDnsQueryMax], bool edns, bool dnssec) {
  std::vector<uint8_t> labels;
  if (!NameToLabels(name, labels)) return 0;
  const int question = kHeaderLength + int(labels.size()) + 4;
  const int length = question + (edns ? TOrgDnsPacket::kOptLength : 0);
  if (length > kDnsQueryMax) return 0;
  std::memset(out, 0, kHeaderLength);
  out[0] = uint8_t(id >> 8);
  out[1] = uint8_t(id);
  out[2] = recursion ? 0x01 : 0x00;
  out[5] = 1;              // QDCOUNT
  out[11] = edns ? 1 : 0;  // ARCOUNT: the EDNS(0) record
  std::memcpy(out + kHeaderLength, labels.data(), labels.size());
  uint8_t* p = out + kHeaderLength + labels.size();
  p[0] = uint8_t(type >> 8);
  p[1] = uint8_t(type);
  p[2] = uint8_t(qclass >> 8);
  p[3] = uint8_t(qclass);
  if (!edns) return length;
  // OPT: the root as owner, the payload we take as class, no flags.
  const uint8_t opt[TOrgDnsPacket::kOptLength] = {
      0, 0, kTypeOpt, uint8_t(kEdnsPayload >> 8), uint8_t(kEdnsPayload & 0xFF), 0, 0, 0, 0, 0, 0};
  std::memcpy(out + question, opt, TOrgDnsPacket::kOptLength);
  if (dnssec) out[question + 7] = 0x80;  // DO, the first bit of the flags
  return length;
}

bool AcceptAnswer(const uint8_t* query, int queryLength, const TAddress& from, int fromPort,
                  const TAddress& server, int serverPort, const uint8_t* data, int length) {
  if (from != server || fromPort != serverPort) return false;
  return AnswersQuery(query, queryLength, data, length);
}

bool AnswersQuery(const uint8_t* query, int queryLength, const uint8_t* data, int length) {
  if (queryLength < kHeaderLength + 5 || length < kHeaderLength + 5) return false;
  if (Get16(data) != Get16(query)) return false;
  if ((data[2] & 0x80) == 0) return false;  // not a response
  if (Get16(data + 4) != 1) return false;
  // The question is written uncompressed in the query; the answer must
  // repeat it: the same labels (letters in any case), type and class.
  int i = kHeaderLength;
  while (i < queryLength && query[i] != 0) {
    const int labelLength = query[i];
    if (i + labelLength >= queryLength || i + labelLength >= length || data[i] != labelLength)
      return false;
    for (int k = 1; k <= labelLength; ++k)
      if (Lower(char(data[i + k])) != Lower(char(query[i + k]))) return false;
    i += labelLength + 1;
  }
  // The zero byte ending the name, the type and the class.
  return i + 5 <= queryLength && i + 5 <= length && std::memcmp(data + i, query + i, 5) == 0;
}

}  // namespace pelmar
