// Query messages and the answers that belong to them: what a query worker
// sends and what it takes back.
//
//   BuildQuery(id, recursion, name, type, class, out, edns): the query
//     message, with an EDNS(0) record offering kEdnsPayload bytes unless
//     `edns` is false; 0 when the name can't be put in a message.
//   AcceptAnswer(query, queryLength, from, fromPort, server, port, data,
//     length): whether a datagram is the answer to the query sent to `server`.
//   AnswersQuery(query, queryLength, data, length): whether a message
//     carries the query's id and repeats its question.
//   SameName(a, b), InZone(name, zone): names compared ignoring ASCII case.
#pragma once

#include <cstdint>
#include <string>

namespace pelmar {

class TAddress;

constexpr int kDnsQueryMax = 1600;
constexpr int kDnsPort = 53;

// Query message: header with `id` (RD set when `recursion`), one question,
// and the EDNS(0) record when `edns`. Returns its length, 0 when the name
// can't be encoded.
int BuildQuery(uint16_t id, bool recursion, const std::string& name, uint16_t type, uint16_t qclass,
               uint8_t (&out)[kDnsQueryMax], bool edns = true, bool dnssec = false);

// A datagram answers a query only when it comes from the queried address
// and port 53, carries the query's id and repeats its question (name
// ignoring ASCII case, type and class).
bool AcceptAnswer(const uint8_t* query, int queryLength, const TAddress& from, int fromPort,
                  const TAddress& server, int serverPort, const uint8_t* data, int length);
bool AnswersQuery(const uint8_t* query, int queryLength, const uint8_t* data, int length);

// A 16-bit query id from the kernel's random source.
uint16_t RandomQueryId();

// True when `name` equals `zone` or lies below it (ASCII case ignored).
bool InZone(const std::string& name, const std::string& zone);

// Whole names compared ignoring ASCII case.
bool SameName(const std::string& a, const std::string& b);

}  // namespace pelmar
