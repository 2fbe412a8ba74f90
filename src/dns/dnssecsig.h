// Signed record sets: the DNSKEY, DS and RRSIG records, the canonical form of
// a record set that a signature covers, and the signature check through
// OpenSSL.
//
//   ParseDnsKey / ParseDs / ParseRrsig(data, length, out): false for data
//     too short or malformed; nothing else is checked there.
//   KeyTag(rdata, length): the tag a DS or RRSIG names a key by.
//   TZoneKey::Make(owner, key): the public key in OpenSSL's form, made once;
//     null for an algorithm this system does not verify or a key that is not
//     a valid one of its algorithm.
//   DsMatches(ds, owner, key): the digest of the DS is that of this key.
//   SignedData(sig, owner, type, records): the bytes the signature covers:
//     the RRSIG data without its signature, then each record in canonical
//     form (lower-case owner, or its wildcard form when the signature says
//     fewer labels, the original TTL, names inside the data in lower case)
//     sorted by their data, duplicates once.
//   Verify(key, data, signature): whether `signature` over `data` is good.
//   SignatureTime(sig, now): before its inception, within, or after its
//     expiration at `now` (seconds since 1970), in the serial arithmetic of
//     the 32-bit fields.
//
// Algorithms verified: RSA/SHA-1 (5 and 7), RSA/SHA-256 (8), RSA/SHA-512
// (10), ECDSA P-256 (13) and P-384 (14), Ed25519 (15) and Ed448 (16);
// digests of DS records: SHA-1 (1), SHA-256 (2) and SHA-384 (4).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dns/dnspacket.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace pelmar {

// DNSKEY flags.
constexpr uint16_t kKeyZone = 0x0100;
constexpr uint16_t kKeyRevoke = 0x0080;
constexpr uint16_t kKeySep = 0x0001;

struct TDnsKey {
  uint16_t Flags = 0;
  uint8_t Protocol = 0;
  uint8_t Algorithm = 0;
  uint16_t Tag = 0;
  std::vector<uint8_t> PublicKey;
  std::vector<uint8_t> Rdata;  // the whole record data, as DS digests take it
};

struct TDs {
  uint16_t KeyTag = 0;
  uint8_t Algorithm = 0;
  uint8_t DigestType = 0;
  std::vector<uint8_t> Digest;
};

struct TRrsig {
  uint16_t TypeCovered = 0;
  uint8_t Algorithm = 0;
  uint8_t Labels = 0;
  uint32_t OriginalTtl = 0;
  uint32_t Expiration = 0;
  uint32_t Inception = 0;
  uint16_t KeyTag = 0;
  std::string Signer;         // text form
  std::vector<uint8_t> Head;  // the data up to the signature, signer in lower case
  std::vector<uint8_t> Signature;
};

bool ParseDnsKey(const uint8_t* data, int length, TDnsKey& out);
bool ParseDs(const uint8_t* data, int length, TDs& out);
bool ParseRrsig(const uint8_t* data, int length, TRrsig& out);
uint16_t KeyTag(const uint8_t* rdata, int length);

bool AlgorithmSupported(uint8_t algorithm);
bool DigestSupported(uint8_t digestType);

// A zone key ready to verify with; shared by every thread that validates.
class TZoneKey {
 public:
  static std::shared_ptr<const TZoneKey> Make(const TDnsKey& key);
  ~TZoneKey();
  TZoneKey(const TZoneKey&) = delete;
  TZoneKey& operator=(const TZoneKey&) = delete;

  const TDnsKey Key;

 private:
  TZoneKey(const TDnsKey& key, EVP_PKEY* pkey) : Key(key), pkey_(pkey) {}
  friend bool Verify(const TZoneKey& key, const std::vector<uint8_t>& data,
                     const std::vector<uint8_t>& signature);
  EVP_PKEY* pkey_;
};

bool DsMatches(const TDs& ds, const std::string& owner, const TDnsKey& key);

std::vector<uint8_t> SignedData(const TRrsig& sig, const std::string& owner, uint16_t type,
                                const std::vector<const TRR*>& records);

bool Verify(const TZoneKey& key, const std::vector<uint8_t>& data,
            const std::vector<uint8_t>& signature);

enum class TSignatureTime { Early, Valid, Expired };
TSignatureTime SignatureTime(const TRrsig& sig, int64_t now);

// The number of labels of a name in text form ("." has none); a leading
// "*" label does not count, as in RRSIG's label field.
int LabelCount(const std::string& name);

// The record data in canonical form: names in the data of the types whose
// names are compared case-blind in lower case, each name complete with its
// zero byte (the packet keeps the names of NS, CNAME, PTR and MX without it).
std::vector<uint8_t> CanonicalData(const TRR& record);

// The name in wire form, in lower case.
std::vector<uint8_t> CanonicalName(const std::string& name);

}  // namespace pelmar
