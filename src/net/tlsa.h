// TLSA records and how a mail server's certificate chain is checked
// against them.
//
//   ParseTlsa(rdata): the record's fields, or none when the data is shorter
//     than its fixed part.
//   Usable(record): whether a mail client may authenticate with it: usages
//     DANE-TA (2) and DANE-EE (3) only (PKIX-TA and PKIX-EE would need the
//     public CAs, which mail servers need not use), selectors full
//     certificate (0) and public key (1), matching exact (0), SHA-256 (1)
//     and SHA-512 (2) with a digest of the right length.
//   MatchTlsa(records, chain, names, now): whether the chain the server sent
//     (DER certificates, its own first) matches one usable record. DANE-EE
//     matches the server's own certificate alone: its names and dates are
//     not looked at. DANE-TA matches a certificate of the chain, from which
//     the server's certificate must then verify (at `now`) and carry one of
//     `names` (a wildcard stands for one left-most label).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace pelmar {

enum class TTlsaUsage : uint8_t { kPkixTa = 0, kPkixEe = 1, kDaneTa = 2, kDaneEe = 3 };
enum class TTlsaSelector : uint8_t { kCertificate = 0, kPublicKey = 1 };
enum class TTlsaMatching : uint8_t { kExact = 0, kSha256 = 1, kSha512 = 2 };

struct TTlsaRecord {
  uint8_t Usage = 0;
  uint8_t Selector = 0;
  uint8_t Matching = 0;
  std::vector<uint8_t> Data;
};

std::optional<TTlsaRecord> ParseTlsa(const std::vector<uint8_t>& rdata);
bool Usable(const TTlsaRecord& record);

struct TTlsaMatch {
  bool Matched = false;
  // The record that matched ("DANE-EE 3 1 1"), or why none did, for the log.
  std::string Detail;
};

TTlsaMatch MatchTlsa(const std::vector<TTlsaRecord>& records, const std::vector<std::string>& chain,
                     const std::vector<std::string>& names, time_t now);

}  // namespace pelmar
