// DNSKEY, DS and RRSIG records and the signature check; see dnssecsig.h.
#include "dns/dnssecsig.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstring>

namespace pelmar {

namespace {

// Both readers take big-endian fields and check no bounds, so the caller must have checked the
// length.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, uint16_t(v >> 16));
  Put16(out, uint16_t(v));
}

uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }

// The end of the uncompressed wire name at `at`, zero byte included, with
// its letters put in lower case; -1 when it runs out of the data.
int LowerWireName(std::vector<uint8_t>& data, size_t at) {
  size_t p = at;
  while (p < data.size()) {
    const uint8_t n = data[p];
    if (n == 0) return int(p + 1);
    // A length above 63 is no plain label (compression pointers start at 192), and a label must
    // end within the data. Labels before the bad one have been lowered by then, so a caller that
    // gets -1 holds partly changed data.
    if (n > 63 || p + 1 + n > data.size()) return -1;
    for (size_t i = p + 1; i <= p + n; ++i) data[i] = Lower(data[i]);
    p += n + 1;
  }
  return -1;
}

const EVP_MD* DigestOf(uint8_t algorithm) {
  switch (algorithm) {
    case 5:
    case 7:
      return EVP_sha1();
    case 8:
    case 13:
      return EVP_sha256();
    case 10:
      return EVP_sha512();
    case 14:
      return EVP_sha384();
    default:
      return nullptr;  // the Edwards curves hash within the signature
  }
}

// The builder stays with the caller, who frees it; the parameters and the context are freed here.
// The result is null when a step fails, and otherwise belongs to the caller.
EVP_PKEY* FromParams(const char* type, OSSL_PARAM_BLD* build) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  if (ctx != nullptr && params != nullptr && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return pkey;
}

// RFC 3110: the exponent's length (one byte, or zero and two), the
// exponent, the modulus.
EVP_PKEY* RsaKey(const std::vector<uint8_t>& key) {
  // Three bytes are needed before the long form of the exponent's length can be read from key[1]
  // and key[2].
  if (key.size() < 3) return nullptr;
  size_t at = 1;
  size_t exponent = key[0];
  if (exponent == 0) {
    exponent = Get16(&key[1]);
    at = 3;
  }
  if (exponent == 0 || at + exponent >= key.size()) return nullptr;
  // The modulus is whatever follows the exponent. A key of 132 bytes starting with 3 has its
  // exponent at 1 to 3 and its modulus from 4: 132 - 1 - 3 = 128 bytes, or 1024 bits.
  const size_t modulus = key.size() - at - exponent;
  if (modulus < 64 || modulus > 512) return nullptr;  // 512 to 4096 bits
  BIGNUM* e = BN_bin2bn(&key[at], int(exponent), nullptr);
  BIGNUM* n = BN_bin2bn(&key[at + exponent], int(modulus), nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  EVP_PKEY* pkey = nullptr;
  // The builder refers to the numbers until FromParams turns it into parameters, so e and n are
  // freed only after that call. The free functions accept null, which lets one path clean up after
  // success and failure alike.
  if (e && n && build && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1)
    pkey = FromParams("RSA", build);
  OSSL_PARAM_BLD_free(build);
  BN_free(e);
  BN_free(n);
  return pkey;
}

// RFC 6605: the point's two coordinates, without the uncompressed marker.
EVP_PKEY* EcKey(const std::vector<uint8_t>& key, const char* group, size_t size) {
  if (key.size() != 2 * size) return nullptr;
  // OpenSSL wants the marker byte 0x04 in front of the coordinates: 65 bytes for P-256, 97 for
  // P-384. The vector must outlive FromParams for the same reason as the numbers in RsaKey.
  std::vector<uint8_t> point(1, 0x04);
  point.insert(point.end(), key.begin(), key.end());
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  EVP_PKEY* pkey = nullptr;
  if (build && OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) == 1)
    pkey = FromParams("EC", build);
  OSSL_PARAM_BLD_free(build);
  return pkey;
}

EVP_PKEY* EdKey(const std::vector<uint8_t>& key, int type, size_t size) {
  if (key.size() != size) return nullptr;
  return EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size());
}

// ECDSA signatures travel as r and s side by side; OpenSSL takes DER.
bool EcdsaDer(const std::vector<uint8_t>& raw, std::vector<uint8_t>& der) {
  if (raw.empty() || raw.size() % 2 != 0) return false;
  const int half = int(raw.size() / 2);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s when it succeeds, so they are freed one by one only
  // on the failure path; after success ECDSA_SIG_free releases them.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  // With a null pointer i2d_ECDSA_SIG allocates the buffer itself, which must go back through
  // OPENSSL_free once copied.
  unsigned char* out = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &out);
  ECDSA_SIG_free(sig);
  if (n <= 0) return false;
  der.assign(out, out + n);
  OPENSSL_free(out);
  return true;
}

}  // namespace

// Must agree with the cases of DigestOf and TZoneKey::Make: the validator takes a zone whose DS
// records name no supported algorithm as unsigned, but one whose keys then cannot be made as
// bogus.
bool AlgorithmSupported(uint8_t algorithm) {
  switch (algorithm) {
    case 5:
    case 7:
    case 8:
    case 10:
    case 13:
    case 14:
    case 15:
    case 16:
      return true;
    default:
      return false;
  }
}

bool DigestSupported(uint8_t digestType) {
  return digestType == 1 || digestType == 2 || digestType == 4;
}

uint16_t KeyTag(const uint8_t* rdata, int length) {
  uint32_t sum = 0;
  // Bytes at even places count as the high half of a 16-bit word, those at odd places as the low
  // half, and the carry is added back once. For 01 01 03 08 the sum is 0x0101 + 0x0308 = 0x0409,
  // the tag 1033.
  for (int i = 0; i < length; ++i) sum += (i & 1) ? rdata[i] : uint32_t(rdata[i]) << 8;
  sum += (sum >> 16) & 0xFFFF;
  return uint16_t(sum & 0xFFFF);
}

bool ParseDnsKey(const uint8_t* data, int length, TDnsKey& out) {
  // Four fixed bytes and at least one byte of key.
  if (length < 5) return false;
  out.Flags = Get16(data);
  out.Protocol = data[2];
  out.Algorithm = data[3];
  out.PublicKey.assign(data + 4, data + length);
  out.Rdata.assign(data, data + length);
  out.Tag = KeyTag(data, length);
  return true;
}

bool ParseDs(const uint8_t* data, int length, TDs& out) {
  if (length < 5) return false;
  out.KeyTag = Get16(data);
  out.Algorithm = data[2];
  out.DigestType = data[3];
  out.Digest.assign(data + 4, data + length);
  return true;
}

bool ParseRrsig(const uint8_t* data, int length, TRrsig& out) {
  constexpr int kFixed = 18;
  // The fixed fields and at least one byte of the signer's name, which is the zero byte for the
  // root.
  if (length < kFixed + 1) return false;
  out.TypeCovered = Get16(data);
  out.Algorithm = data[2];
  out.Labels = data[3];
  out.OriginalTtl = Get32(data + 4);
  out.Expiration = Get32(data + 8);
  out.Inception = Get32(data + 12);
  out.KeyTag = Get16(data + 16);
  // Head first takes the whole data so that the signer's name can be lowered in place, and is cut
  // at the end of that name below. Signer is read from the untouched input and keeps its case, so
  // it has to be compared case-blind.
  out.Head.assign(data, data + length);
  const int end = LowerWireName(out.Head, kFixed);
  // A name that ends right at the end of the data leaves no signature, which is malformed too.
  if (end < 0 || end >= length) return false;
  out.Signer = LabelsToName(data + kFixed, end - kFixed);
  out.Signature.assign(data + end, data + length);
  out.Head.resize(size_t(end));
  return true;
}

std::shared_ptr<const TZoneKey> TZoneKey::Make(const TDnsKey& key) {
  // DNSKEY records carry the fixed protocol value 3; with another value the key must not be used.
  if (key.Protocol != 3) return nullptr;
  EVP_PKEY* pkey = nullptr;
  switch (key.Algorithm) {
    case 5:
    case 7:
    case 8:
    case 10:
      pkey = RsaKey(key.PublicKey);
      break;
    case 13:
      pkey = EcKey(key.PublicKey, "prime256v1", 32);
      break;
    case 14:
      pkey = EcKey(key.PublicKey, "secp384r1", 48);
      break;
    case 15:
      pkey = EdKey(key.PublicKey, EVP_PKEY_ED25519, 32);
      break;
    case 16:
      pkey = EdKey(key.PublicKey, EVP_PKEY_ED448, 57);
      break;
    default:
      break;
  }
  if (pkey == nullptr) return nullptr;
  // The constructor is private, which rules out make_shared. The new object owns pkey and frees it
  // in its destructor.
  return std::shared_ptr<const TZoneKey>(new TZoneKey(key, pkey));
}

TZoneKey::~TZoneKey() { EVP_PKEY_free(pkey_); }

bool Verify(const TZoneKey& key, const std::vector<uint8_t>& data,
            const std::vector<uint8_t>& signature) {
  std::vector<uint8_t> der;
  const std::vector<uint8_t>* sig = &signature;
  const uint8_t algorithm = key.Key.Algorithm;
  if (algorithm == 13 || algorithm == 14) {
    // The raw size is fixed by the curve, two numbers of 32 or of 48 bytes, and is checked before
    // the conversion to DER.
    if (signature.size() != (algorithm == 13 ? 64u : 96u) || !EcdsaDer(signature, der))
      return false;
    sig = &der;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  // The one-shot call is needed because the Edwards curves cannot be fed in pieces; for them
  // DigestOf gives null. Only a result of 1 is a good signature: 0 means a mismatch and a negative
  // value an error.
  bool good = EVP_DigestVerifyInit(ctx, nullptr, DigestOf(algorithm), nullptr, key.pkey_) == 1 &&
              EVP_DigestVerify(ctx, sig->data(), sig->size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return good;
}

std::vector<uint8_t> CanonicalName(const std::string& name) {
  std::vector<uint8_t> labels;
  // A name that cannot be converted gives the root's wire form, a single zero byte.
  if (!NameToLabels(name, labels)) return {0};
  for (uint8_t& c : labels) c = Lower(c);  // length bytes are below 'A'
  return labels;
}

bool DsMatches(const TDs& ds, const std::string& owner, const TDnsKey& key) {
  // Tag and algorithm are compared first to spare the hash for keys that cannot match; an equal
  // tag alone proves nothing, as different keys can share one.
  if (ds.KeyTag != key.Tag || ds.Algorithm != key.Algorithm) return false;
  const EVP_MD* md = ds.DigestType == 1   ? EVP_sha1()
                     : ds.DigestType == 2 ? EVP_sha256()
                     : ds.DigestType == 4 ? EVP_sha384()
                                          : nullptr;
  if (md == nullptr) return false;
  // The digest covers the owner in canonical form followed by the whole DNSKEY data, so the same
  // key under another owner gives another digest.
  std::vector<uint8_t> input = CanonicalName(owner);
  input.insert(input.end(), key.Rdata.begin(), key.Rdata.end());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, md, nullptr) != 1) return false;
  return ds.Digest.size() == length && std::memcmp(ds.Digest.data(), digest, length) == 0;
}

int LabelCount(const std::string& name) {
  if (name.empty() || name == ".") return 0;
  int count = int(std::count(name.begin(), name.end(), '.'));
  if (name.back() != '.') ++count;
  if (name.rfind("*.", 0) == 0) --count;
  return count;
}

std::vector<uint8_t> CanonicalData(const TRR& record) {
  std::vector<uint8_t> data = record.Data;
  if (IsNameType(record.Type) || record.Type == kTypeMx) {
    // An MX record has a two-byte preference before its name, which must stay as it is. Length
    // bytes are at most 63, below 'A', so lowering the whole rest changes letters only.
    const size_t from = record.Type == kTypeMx ? 2 : 0;
    for (size_t i = from; i < data.size(); ++i) data[i] = Lower(data[i]);
    data.push_back(0);
  } else if (record.Type == kTypeSoa) {
    const int second = LowerWireName(data, 0);
    // The second name can only be found when the first one parsed; the numbers behind both names
    // stay untouched.
    if (second > 0) LowerWireName(data, size_t(second));
  } else if (record.Type == kTypeSrv && data.size() > 6) {
    LowerWireName(data, 6);
  } else if (record.Type == kTypeDname) {
    LowerWireName(data, 0);
  }
  return data;
}

std::vector<uint8_t> SignedData(const TRrsig& sig, const std::string& owner, uint16_t type,
                                const std::vector<const TRR*>& records) {
  std::vector<uint8_t> out = sig.Head;
  // A wildcard's expansion is signed as the wildcard: "*" and the last
  // Labels labels of the owner.
  std::string signedOwner = owner;
  const int labels = LabelCount(owner);
  // For the owner a.b.example.com. with 4 labels and a signature saying 2, two labels are dropped:
  // at goes to 2 and then 4, and the name signed is "*.example.com.".
  if (sig.Labels < labels) {
    size_t at = 0;
    for (int drop = labels - sig.Labels; drop > 0; --drop) at = signedOwner.find('.', at) + 1;
    signedOwner = "*." + signedOwner.substr(at);
  }
  const std::vector<uint8_t> name = CanonicalName(signedOwner);
  std::vector<std::vector<uint8_t>> datas;
  datas.reserve(records.size());
  for (const TRR* rr : records) datas.push_back(CanonicalData(*rr));
  // The vectors compare byte by byte as unsigned values, a shorter one before a longer one it
  // begins, which is the canonical order of records. The order must not depend on how the server
  // sent them, or the signature would not match.
  std::sort(datas.begin(), datas.end());
  datas.erase(std::unique(datas.begin(), datas.end()), datas.end());
  for (const std::vector<uint8_t>& data : datas) {
    out.insert(out.end(), name.begin(), name.end());
    Put16(out, type);
    Put16(out, kClassIn);
    // The record's present TTL may have counted down in a cache on the way, so the one stated in
    // the signature is used.
    Put32(out, sig.OriginalTtl);
    Put16(out, uint16_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

TSignatureTime SignatureTime(const TRrsig& sig, int64_t now) {
  // The cast drops the upper bits, and the differences below stay right across the wrap of the
  // 32-bit fields. With an inception of 0xFFFFFFF0 and a time of 10 the distance is 26, so the
  // signature has begun. Both limits are inclusive, as a distance of 0 is not negative.
  const uint32_t t = uint32_t(now);
  // Serial number arithmetic (RFC 1982): a - b as a signed 32-bit distance.
  if (int32_t(t - sig.Inception) < 0) return TSignatureTime::Early;
  if (int32_t(sig.Expiration - t) < 0) return TSignatureTime::Expired;
  return TSignatureTime::Valid;
}

}  // namespace pelmar
