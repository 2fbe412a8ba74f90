// DNSSEC pieces on their own: signatures of every algorithm family over
// record sets in canonical form (made here with OpenSSL), the NSEC and NSEC3
// proofs, the aggressive use of cached proofs, the trust anchors' automated
// updates on an injected clock, and the cache's validation states.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dns/dnscache.h"
#include "dns/dnssecanchor.h"
#include "dns/dnssecdenial.h"
#include "dns/dnssecdenialcache.h"
#include "dns/dnssecsig.h"
#include "foundation/base64.h"

namespace pelmar {
namespace {

// Big-endian, as DNS wire data needs. The casts drop what lies above bit 15, so a larger value is
// cut, not refused: 0x1ABCD gives AB CD.
void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
// High half first: 0x12345678 comes out as 12 34 56 78.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v & 0xFFFF);
}

// The TTL of 3600 equals the original TTL that SignSet writes into its signatures; the class is IN
// and the section is the answer.
TRR Record(const std::string& owner, uint16_t type, std::vector<uint8_t> data) {
  return TRR(kSectionAnswer, owner, data.data(), int(data.size()), 3600, kClassIn, type);
}

TRR A(const std::string& owner, const char* address) {
  const uint32_t a = inet_addr(address);
  const auto* p = reinterpret_cast<const uint8_t*>(&a);
  return Record(owner, kTypeA, {p, p + 4});
}

// A key pair of an algorithm, its DNSKEY and signatures in DNS form.
struct TTestKey {
  uint8_t Algorithm;
  // Owned by the struct: the constructor makes it and the destructor frees it, so the tests hold
  // each key in one object and hand it on by reference.
  EVP_PKEY* Pkey = nullptr;
  TDnsKey Key;

  explicit TTestKey(uint8_t algorithm) : Algorithm(algorithm) {
    std::vector<uint8_t> pub;
    // RSA with SHA-256. The DNS form of the key is a length byte for the exponent, the exponent,
    // then the modulus. With the usual exponent 65537 that is 03 01 00 01 followed by 128 bytes of
    // modulus. The single length byte serves exponents of up to 255 bytes.
    if (algorithm == 8) {
      Pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
      // Both must start as null: OpenSSL then allocates the numbers itself and leaves it to the
      // caller to free them.
      BIGNUM* n = nullptr;
      BIGNUM* e = nullptr;
      EVP_PKEY_get_bn_param(Pkey, OSSL_PKEY_PARAM_RSA_N, &n);
      EVP_PKEY_get_bn_param(Pkey, OSSL_PKEY_PARAM_RSA_E, &e);
      std::vector<uint8_t> eb(BN_num_bytes(e)), nb(BN_num_bytes(n));
      BN_bn2bin(e, eb.data());
      BN_bn2bin(n, nb.data());
      pub.push_back(uint8_t(eb.size()));
      pub.insert(pub.end(), eb.begin(), eb.end());
      pub.insert(pub.end(), nb.begin(), nb.end());
      BN_free(n);
      BN_free(e);
    } else if (algorithm == 13 || algorithm == 14) {
      Pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", algorithm == 13 ? "P-256" : "P-384");
      uint8_t point[200];
      size_t length = 0;
      EVP_PKEY_get_octet_string_param(Pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
      // OpenSSL gives the uncompressed point, a 04 byte and then X and Y, while DNS carries X and
      // Y alone. Skipping the first byte leaves 64 bytes for P-256 and 96 for P-384.
      pub.assign(point + 1, point + length);
    } else {
      // Any other number lands here; the tests use 15, whose public key is the 32 raw bytes as
      // they are.
      Pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      uint8_t raw[32];
      size_t length = sizeof raw;
      EVP_PKEY_get_raw_public_key(Pkey, raw, &length);
      pub.assign(raw, raw + length);
    }
    std::vector<uint8_t> rdata = {1, 1, 3, algorithm};  // flags 257
    rdata.insert(rdata.end(), pub.begin(), pub.end());
    // The key goes through the parser instead of being filled in by hand, so the tag that SignSet
    // puts in its signatures is the one worked out from this RDATA.
    ParseDnsKey(rdata.data(), int(rdata.size()), Key);
  }
  ~TTestKey() { EVP_PKEY_free(Pkey); }

  std::vector<uint8_t> Sign(const std::vector<uint8_t>& data) const {
    // Ed25519 does its own hashing and OpenSSL wants a null digest for it, so the last branch is a
    // real choice and not a missing case.
    const EVP_MD* md = Algorithm == 8    ? EVP_sha256()
                       : Algorithm == 13 ? EVP_sha256()
                       : Algorithm == 14 ? EVP_sha384()
                                         : nullptr;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, Pkey);
    size_t length = 0;
    // With no buffer this call only reports the largest size a signature can have. The second call
    // signs and sets the true length, which for ECDSA in DER may be shorter, hence the resize
    // after it.
    EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size());
    std::vector<uint8_t> sig(length);
    EVP_DigestSign(ctx, sig.data(), &length, data.data(), data.size());
    sig.resize(length);
    EVP_MD_CTX_free(ctx);
    // RSA and Ed25519 signatures already have their DNS form.
    if (Algorithm != 13 && Algorithm != 14) return sig;
    // DER to r and s side by side.
    const unsigned char* p = sig.data();
    ECDSA_SIG* ec = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
    // Each number takes the full width of the curve's field. BN_bn2binpad fills with zeros on the
    // left, so an r that happens to need only 31 bytes still takes 32 and s starts at its fixed
    // place. The whole is 64 bytes for P-256 and 96 for P-384.
    const int half = Algorithm == 13 ? 32 : 48;
    std::vector<uint8_t> raw(size_t(2 * half));
    BN_bn2binpad(ECDSA_SIG_get0_r(ec), raw.data(), half);
    BN_bn2binpad(ECDSA_SIG_get0_s(ec), raw.data() + half, half);
    ECDSA_SIG_free(ec);
    return raw;
  }

  // An RRSIG over `records` by this key, valid from `from` to `until`.
  TRrsig SignSet(const std::string& owner, uint16_t type, const std::vector<const TRR*>& records,
                 const std::string& signer, uint32_t from, uint32_t until, int labels = -1) const {
    // The RRSIG RDATA up to the signature, in wire order. These bytes are signed along with the
    // records, so a change in any field here changes the signature.
    std::vector<uint8_t> head;
    Put16(head, type);
    head.push_back(Algorithm);
    // A negative count means to take it from the owner. Passing a count allows a signature whose
    // labels differ from its owner's.
    head.push_back(uint8_t(labels >= 0 ? labels : LabelCount(owner)));
    Put32(head, 3600);
    // Expiration comes before inception on the wire, the reverse of this method's parameters.
    Put32(head, until);
    Put32(head, from);
    Put16(head, Key.Tag);
    const std::vector<uint8_t> name = CanonicalName(signer);
    head.insert(head.end(), name.begin(), name.end());
    TRrsig sig;  // what SignedData takes of it
    sig.Head = head;
    // Bytes 0 and 1 hold the type, 2 the algorithm and 3 the label count.
    sig.Labels = head[3];
    sig.OriginalTtl = 3600;
    const std::vector<uint8_t> signature = Sign(SignedData(sig, owner, type, records));
    // The finished RDATA is parsed again, so the caller gets the fields as they would be read from
    // a message, with Signer, Inception, Expiration and Signature filled in from the bytes.
    std::vector<uint8_t> rdata = head;
    rdata.insert(rdata.end(), signature.begin(), signature.end());
    TRrsig parsed;
    EXPECT_TRUE(ParseRrsig(rdata.data(), int(rdata.size()), parsed));
    return parsed;
  }
};

TEST(DnssecSignatureTest, EveryAlgorithmFamilyVerifiesAndCatchesAChange) {
  // RSA with SHA-256, ECDSA on P-256 and on P-384, and Ed25519: one for each branch of TTestKey.
  for (uint8_t algorithm : {8, 13, 14, 15}) {
    SCOPED_TRACE(int(algorithm));
    const TTestKey key(algorithm);
    const auto zoneKey = TZoneKey::Make(key.Key);
    // Fatal on failure, because the checks below dereference the key.
    ASSERT_NE(zoneKey, nullptr);
    const TRR one = A("www.example.test.", "192.0.2.1");
    const TRR two = A("www.example.test.", "192.0.2.2");
    const TRrsig sig = key.SignSet("www.example.test.", kTypeA, {&one, &two}, "example.test.",
                                   1700000000, 1800000000);
    EXPECT_EQ(sig.Signer, "example.test.");
    // Order, duplicates and the letters' case of the owner make no difference.
    EXPECT_TRUE(Verify(*zoneKey, SignedData(sig, "WWW.Example.TEST.", kTypeA, {&two, &one, &two}),
                       sig.Signature));
    const TRR forged = A("www.example.test.", "192.0.2.66");
    EXPECT_FALSE(Verify(*zoneKey, SignedData(sig, "www.example.test.", kTypeA, {&one, &forged}),
                        sig.Signature));
    // A signature covers the whole set, so leaving out a genuine record must fail just as adding a
    // false one does.
    EXPECT_FALSE(
        Verify(*zoneKey, SignedData(sig, "www.example.test.", kTypeA, {&one}), sig.Signature));
  }
}

TEST(DnssecSignatureTest, WildcardExpansionsAreSignedAsTheWildcard) {
  const TTestKey key(13);
  const auto zoneKey = TZoneKey::Make(key.Key);
  const TRR wild = A("*.example.test.", "192.0.2.9");
  const TRrsig sig =
      key.SignSet("*.example.test.", kTypeA, {&wild}, "example.test.", 1700000000, 1800000000);
  // The asterisk is not counted, so a verifier can tell an expanded name by its having more labels
  // than this.
  EXPECT_EQ(sig.Labels, 2);
  // Four labels against the signature's two: the signed data has to be built for an asterisk over
  // the last two labels, *.example.test., or the signature would not match.
  const TRR expanded = A("a.b.example.test.", "192.0.2.9");
  EXPECT_TRUE(
      Verify(*zoneKey, SignedData(sig, "a.b.example.test.", kTypeA, {&expanded}), sig.Signature));
}

TEST(DnssecSignatureTest, ValidityPeriodInSerialArithmetic) {
  TRrsig sig;
  sig.Inception = 1700000000;
  sig.Expiration = 1800000000;
  EXPECT_EQ(SignatureTime(sig, 1699999999), TSignatureTime::Early);
  EXPECT_EQ(SignatureTime(sig, 1750000000), TSignatureTime::Valid);
  EXPECT_EQ(SignatureTime(sig, 1800000001), TSignatureTime::Expired);
  // Across the wrap of the 32-bit field.
  sig.Inception = 0xFFFFFF00u;
  // The period starts 256 seconds before the wrap and ends 256 after it. The time below is 16
  // seconds past the wrap: 272 after the inception and 240 before the expiration, modulo 2^32. A
  // plain comparison of the numbers would call it expired.
  sig.Expiration = 0x00000100u;
  EXPECT_EQ(SignatureTime(sig, int64_t(0x100000010)), TSignatureTime::Valid);
}

TEST(DnssecSignatureTest, DsDigestsAndKeyTags) {
  // The root KSK of 2017 and its DS as published.
  const std::string key64 =
      "AwEAAaz/tAm8yTn4Mfeh5eyI96WSVexTBAvkMgJzkKTOiW1vkIbzxeF3+/4RgWOq7HrxRixHlFlExOLAJr5emLvN"
      "7SWXgnLh4+B5xQlNVz8Og8kvArMtNROxVQuCaSnIDdD5LKyWbRd2n9WGe2R8PzgCmr3EgVLrjyBxWezF0jLHwVN8"
      "efS3rCj/EWgvIWgb9tarpVUDK/b58Da+sqqls3eNbuv7pr+eoZG+SrDK6nWeL3c6H5Apxz7LjVc1uTIdsIXxuOLY"
      "A4/ilBmSVIzuDWfdRUfhHdY6+cn8HFRm+2hM8AnXGXws9555KrUB5qihylGa8subX2Nn6UwNR1AkUTV74bU=";
  std::string raw = Base64DecodeBytes(key64);
  // The DS digest covers the whole RDATA, so one byte too many at the end would break the match
  // below.
  raw.pop_back();  // the padding's zero byte
  std::vector<uint8_t> rdata = {1, 1, 3, 8};
  rdata.insert(rdata.end(), raw.begin(), raw.end());
  TDnsKey key;
  ASSERT_TRUE(ParseDnsKey(rdata.data(), int(rdata.size()), key));
  EXPECT_EQ(key.Tag, 20326);
  EXPECT_NE(TZoneKey::Make(key), nullptr);
  TDs ds;
  ds.KeyTag = 20326;
  ds.Algorithm = 8;
  // SHA-256, so the digest is 32 bytes, written as 64 hex digits.
  ds.DigestType = 2;
  const char* hex = "E06D44B80B8F1D39A95C0B0D7C65D08458E880409BBC683457104237C7F8EC8D";
  for (size_t i = 0; hex[i] != 0; i += 2)
    ds.Digest.push_back(uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  // The digest is taken over the owner name followed by the key's RDATA, which is why the root's
  // name is passed along.
  EXPECT_TRUE(DsMatches(ds, ".", key));
  // Tag and algorithm still agree after this, so the refusal can only come from the digest.
  ds.Digest[0] ^= 1;
  EXPECT_FALSE(DsMatches(ds, ".", key));
}

// ---------------------------------------------------------------------------
// Denial

std::vector<uint8_t> Bitmap(std::initializer_list<uint16_t> types) {
  // Only window 0 is built, so every type must be below 256; its 32 bytes have one bit for each of
  // them.
  std::vector<uint8_t> bits(32, 0);
  size_t used = 0;
  for (uint16_t t : types) {
    // Type 0 is the top bit of the first byte. A (1) sets 0x40 in byte 0 and MX (15) sets 0x01 in
    // byte 1, so the two together give 00 02 40 01: window, length, bits.
    bits[t / 8] |= uint8_t(0x80 >> (t % 8));
    used = std::max<size_t>(used, t / 8 + 1);
  }
  std::vector<uint8_t> out = {0, uint8_t(used)};
  // The bitmap ends at the last byte with a bit set, as the wire format leaves out trailing zero
  // bytes.
  out.insert(out.end(), bits.begin(), bits.begin() + long(used));
  return out;
}

TNsec Nsec(const std::string& owner, const std::string& next,
           std::initializer_list<uint16_t> types) {
  // NSEC RDATA is the next owner name, uncompressed, and then the type bitmap.
  std::vector<uint8_t> data = CanonicalName(next);
  const std::vector<uint8_t> bitmap = Bitmap(types);
  data.insert(data.end(), bitmap.begin(), bitmap.end());
  TNsec n;
  EXPECT_TRUE(ParseNsec(Record(owner, kTypeNsec, data), n));
  return n;
}

TEST(DnssecDenialTest, CanonicalOrder) {
  // Names are ordered label by label from the right without regard to case, so a parent comes
  // before its children and all of a.example. before z.example. The last entry begins with a label
  // of the single byte 1.
  const char* ordered[] = {"example.",        "a.example.", "yljkjljk.a.example.", "Z.a.example.",
                           "zABC.a.EXAMPLE.", "z.example.", "\001.z.example."};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(CompareNames(ordered[i], ordered[i + 1]), 0) << ordered[i];
    // The keys must sort as plain values in the same order that CompareNames gives, or the two
    // ways of ordering names would disagree.
    EXPECT_LT(CanonicalKey(ordered[i]), CanonicalKey(ordered[i + 1])) << ordered[i];
  }
  EXPECT_EQ(CompareNames("A.Example.", "a.example."), 0);
}

TEST(DnssecDenialTest, NsecProofs) {
  // example.test. holds the apex, a delegation b (unsigned: no DS), c with
  // a record, an empty non-terminal above x.d and a wildcard under w.
  TDenialSet zone;
  // Each record's next name is the owner of the following one, and the last points back to the
  // apex. That closing span is what covers zz.example.test. The order matters further down, where
  // index 2 is taken as c's record.
  zone.Nsec = {
      Nsec("example.test.", "b.example.test.",
           {kTypeSoa, kTypeNs, kTypeRrsig, kTypeNsec, kTypeDnskey}),
      Nsec("b.example.test.", "c.example.test.", {kTypeNs, kTypeRrsig, kTypeNsec}),
      Nsec("c.example.test.", "x.d.example.test.", {kTypeA, kTypeRrsig, kTypeNsec}),
      Nsec("x.d.example.test.", "*.w.example.test.", {kTypeA, kTypeRrsig, kTypeNsec}),
      Nsec("*.w.example.test.", "example.test.", {kTypeA, kTypeRrsig, kTypeNsec}),
  };
  struct TCase {
    const char* Name;
    uint16_t Type;
    TProof Want;
  } cases[] = {
      {"c.example.test.", kTypeMx, TProof::NoData},
      {"c.example.test.", kTypeA, TProof::Failed},       // it exists
      {"ca.example.test.", kTypeA, TProof::NoName},      // nor *.example.test.
      {"d.example.test.", kTypeA, TProof::NoData},       // empty non-terminal
      {"b.example.test.", kTypeDs, TProof::Delegation},  // unsigned cut
      {"b.example.test.", kTypeA, TProof::Failed},       // parent side says nothing
      {"host.b.example.test.", kTypeA, TProof::Failed},  // below the cut
      {"example.test.", kTypeDs, TProof::Failed},        // the apex NSEC
      {"v.w.example.test.", kTypeMx, TProof::NoData},    // wildcard without MX
      {"zz.example.test.", kTypeA, TProof::NoName},      // past the last name
      {"other.test.", kTypeA, TProof::Failed},           // not this zone's
  };
  // NoName takes two proofs. For ca, the span from c to x.d covers the name and the span from the
  // apex to b covers *.example.test. In contrast, d lies in the span from c to x.d, but the next
  // name is below d, so d exists without records and the answer is NoData.
  for (const TCase& c : cases)
    EXPECT_EQ(Prove(zone, c.Name, c.Type), c.Want) << c.Name << " " << c.Type;
  // Without the record that covers the wildcard, a name is not proven gone.
  TDenialSet part;
  // The record of c covers ca itself, but *.example.test. sorts before b and needs the apex's
  // record.
  part.Nsec = {zone.Nsec[2]};
  EXPECT_EQ(Prove(part, "ca.example.test.", kTypeA), TProof::Failed);
}

std::string Base32Hex(const std::vector<uint8_t>& bytes) {
  // The extended hex alphabet keeps the order of the bytes, so encoded hashes sort as the raw ones
  // do.
  const char* digits = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    buffer = buffer << 8 | b;
    bits += 8;
    // Digits are taken from the top, five bits at a time. At most four bits stay unread, so what
    // is shifted out of the buffer has been used already.
    while (bits >= 5) {
      bits -= 5;
      out += digits[(buffer >> bits) & 31];
    }
  }
  // Leftover bits are filled with zeros on the right: FF gives v for 11111, then s for 11100. A
  // hash of 20 bytes is exactly 32 digits and leaves none.
  if (bits > 0) out += digits[(buffer << (5 - bits)) & 31];
  return out;
}

TEST(DnssecDenialTest, Nsec3HashesAndProofs) {
  const std::vector<uint8_t> salt = {0xaa, 0xbb, 0xcc, 0xdd};
  // The example zone of RFC 5155's appendix.
  EXPECT_EQ(Base32Hex(Nsec3Hash("example.", salt, 12)), "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom");
  EXPECT_EQ(Base32Hex(Nsec3Hash("a.example.", salt, 12)), "35mthgpgcu1qg68fab165klnsnk3dpvl");

  // A zone of the apex and "www", without salt: records made from the hashes.
  const std::vector<uint8_t> none;
  auto make = [&](const std::string& name, std::initializer_list<uint16_t> types, bool optOut,
                  const std::vector<uint8_t>& next) {
    // Hash algorithm 1 (SHA-1), the flags with opt-out as the lowest bit, two bytes of iterations,
    // a zero salt length, then the length of the next hash. The iterations and salt here must
    // match those used for the owner's hash below.
    std::vector<uint8_t> data = {1, uint8_t(optOut ? 1 : 0), 0, 0, 0, uint8_t(next.size())};
    data.insert(data.end(), next.begin(), next.end());
    const std::vector<uint8_t> bitmap = Bitmap(types);
    data.insert(data.end(), bitmap.begin(), bitmap.end());
    TNsec3 n;
    // The owner carries its hash as a base32 label, while the next hash in the RDATA is raw bytes.
    EXPECT_TRUE(ParseNsec3(
        Record(Base32Hex(Nsec3Hash(name, none, 0)) + ".zone.test.", kTypeNsec3, data), n));
    return n;
  };
  std::vector<std::pair<std::vector<uint8_t>, std::string>> hashed = {
      {Nsec3Hash("zone.test.", none, 0), "zone.test."},
      {Nsec3Hash("www.zone.test.", none, 0), "www.zone.test."},
      {Nsec3Hash("cut.zone.test.", none, 0), "cut.zone.test."}};
  // NSEC3 records are chained by hash and not by name. The hash comes first in each pair, so this
  // sort gives the chain's order and the name only tells which types to set.
  std::sort(hashed.begin(), hashed.end());
  TDenialSet set;
  for (size_t i = 0; i < hashed.size(); ++i) {
    const std::string& name = hashed[i].second;
    // The modulo links the last hash to the first, so the three spans cover the whole hash space
    // and any hash that is not an owner falls in one of them.
    const auto& next = hashed[(i + 1) % hashed.size()].first;
    if (name == "zone.test.") set.Nsec3.push_back(make(name, {kTypeSoa, kTypeNs}, false, next));
    else if (name == "cut.zone.test.") set.Nsec3.push_back(make(name, {kTypeNs}, false, next));
    else set.Nsec3.push_back(make(name, {kTypeA}, false, next));
  }
  EXPECT_EQ(Prove(set, "www.zone.test.", kTypeTxt), TProof::NoData);
  EXPECT_EQ(Prove(set, "www.zone.test.", kTypeA), TProof::Failed);
  // NS without SOA or DS marks an unsigned cut.
  EXPECT_EQ(Prove(set, "cut.zone.test.", kTypeDs), TProof::Delegation);
  // Some name hashes between two of the three: the encloser and the
  // wildcard are proven by the ring of three.
  EXPECT_EQ(Prove(set, "nothere.zone.test.", kTypeA), TProof::NoName);
  // The aggressive cache proves the same from what it kept.
  TDenialCache cache;
  cache.Add(set, 300);
  EXPECT_EQ(cache.Find("nothere.zone.test.", kTypeA), TProof::NoName);
  EXPECT_EQ(cache.Find("www.zone.test.", kTypeMx), TProof::NoData);
  EXPECT_EQ(cache.Find("www.zone.test.", kTypeA), TProof::Failed);
  // Opt-out spans prove nothing about what is in them.
  for (TNsec3& n : set.Nsec3) n.Flags = 1;
  EXPECT_EQ(Prove(set, "nothere.zone.test.", kTypeA), TProof::OptOut);
  // One above the limit. The opt-out flag is still set, so this also shows that the limit takes
  // precedence over it.
  for (TNsec3& n : set.Nsec3) n.Iterations = kMaxNsec3Iterations + 1;
  EXPECT_EQ(Prove(set, "nothere.zone.test.", kTypeA), TProof::Excessive);
}

TEST(DnssecDenialTest, AggressiveNsecAndExpiry) {
  auto now = std::chrono::steady_clock::now();
  // The clock reads the local variable by reference, so moving it forward ages the cache without
  // waiting. The variable has to outlive the cache.
  TDenialCache cache(10, [&now] { return now; });
  TDenialSet set;
  // Two spans that close the ring: from the apex to c, and from c back to the apex.
  set.Nsec = {Nsec("example.test.", "c.example.test.", {kTypeSoa, kTypeNs}),
              Nsec("c.example.test.", "example.test.", {kTypeA})};
  cache.Add(set, 60);
  EXPECT_EQ(cache.Find("b.example.test.", kTypeA), TProof::NoName);
  // This needs both records: the second covers d, the first covers *.example.test.
  EXPECT_EQ(cache.Find("d.example.test.", kTypeA), TProof::NoName);
  EXPECT_EQ(cache.Find("c.example.test.", kTypeMx), TProof::NoData);
  EXPECT_EQ(cache.Find("b.other.test.", kTypeA), TProof::Failed);
  // One second past the 60 the proofs were added with, after which they no longer count.
  now += std::chrono::seconds(61);
  EXPECT_EQ(cache.Find("b.example.test.", kTypeA), TProof::Failed);
}

// ---------------------------------------------------------------------------
// Trust anchors

class AnchorTest : public ::testing::Test {
 protected:
  // The process id and the test's name keep tests that run side by side out of each other's files.
  // The directory is made but the key file is not; each test writes its own.
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("anchors-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    path = (dir / "root.key").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A DNSKEY in zone file form, with parentheses around the key and a comment at the end, so Load
  // has to cope with both.
  static std::string Line(const TDnsKey& key) {
    return ". 172800 IN DNSKEY " + std::to_string(key.Flags) + " 3 " +
           std::to_string(key.Algorithm) + " ( " +
           Base64Encode(key.PublicKey.data(), key.PublicKey.size()) + " ) ; keytag\n";
  }
  // Gives the file as it is now, to see what Observe saved; a file that can't be opened gives an
  // empty string.
  std::string File() const {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir;
  std::string path;
};

TEST_F(AnchorTest, NewKeysWaitTheHoldDownAndRevokedOnesLeave) {
  const TTestKey old(13), fresh(13);
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // Load reads it. The comment line is no problem to report; the garbage line is the one counted
  // below.
  std::ofstream(path) << "; the root\n" << Line(old.Key) << "garbage line\n";
  TTrustAnchors anchors;
  std::vector<std::string> problems;
  ASSERT_TRUE(anchors.Load(path, problems));
  EXPECT_EQ(problems.size(), 1u);
  EXPECT_EQ(anchors.Owners(), std::vector<std::string>{"."});
  EXPECT_TRUE(anchors.Trusted(".", old.Key));
  EXPECT_FALSE(anchors.Trusted(".", fresh.Key));

  const int64_t start = 1800000000;
  // The first list is the key set seen at the owner, the second the keys that signed it. The fresh
  // key is vouched for by the trusted one but only begins its wait here.
  anchors.Observe(".", {old.Key, fresh.Key}, {old.Key}, start);
  EXPECT_FALSE(anchors.Trusted(".", fresh.Key));
  EXPECT_NE(File().find("state=ADDPEND since=1800000000"), std::string::npos) << File();
  // Seen again one second short of the hold-down. This must not restart the wait, or the next
  // call, at exactly the hold-down, would not yet bring trust.
  anchors.Observe(".", {old.Key, fresh.Key}, {old.Key}, start + TTrustAnchors::kHoldDown - 1);
  EXPECT_FALSE(anchors.Trusted(".", fresh.Key));
  anchors.Observe(".", {old.Key, fresh.Key}, {old.Key}, start + TTrustAnchors::kHoldDown);
  EXPECT_TRUE(anchors.Trusted(".", fresh.Key));

  // The old key, revoked and signing the set itself, is trusted no more.
  TDnsKey revoked = old.Key;
  revoked.Flags |= kKeyRevoke;
  // The flags are also the first two bytes of the RDATA, and both places must agree. 257 with the
  // revoke bit is 385, or 01 81, so only the low byte changes.
  revoked.Rdata[1] = uint8_t(revoked.Flags);
  anchors.Observe(".", {revoked, fresh.Key}, {revoked, fresh.Key}, start + 2 * 86400 * 30);
  // Asked with the original flags: the revocation holds for the key itself, not just for the form
  // of it that carries the bit.
  EXPECT_FALSE(anchors.Trusted(".", old.Key));
  EXPECT_TRUE(anchors.Trusted(".", fresh.Key));

  // The file says all of it to the next start.
  TTrustAnchors next;
  // Emptied so that the check below counts this load alone. It finds no problem, so the garbage
  // line did not survive the rewriting of the file.
  problems.clear();
  ASSERT_TRUE(next.Load(path, problems)) << File();
  EXPECT_TRUE(problems.empty());
  EXPECT_FALSE(next.Trusted(".", old.Key));
  EXPECT_TRUE(next.Trusted(".", fresh.Key));
}

TEST_F(AnchorTest, ARevocationNeedsTheKeysOwnSignature) {
  const TTestKey old(15), other(15);
  std::ofstream(path) << Line(old.Key);
  TTrustAnchors anchors;
  std::vector<std::string> problems;
  ASSERT_TRUE(anchors.Load(path, problems));
  TDnsKey revoked = old.Key;
  revoked.Flags |= kKeyRevoke;
  // The revoked key is in the set but not among the signers. The other key's signature can't
  // revoke it, so it stays trusted.
  anchors.Observe(".", {revoked, other.Key}, {other.Key}, 1800000000);
  EXPECT_TRUE(anchors.Trusted(".", old.Key));
}

TEST_F(AnchorTest, AFileWithoutAnchorsValidatesNothing) {
  // Well-formed, but no DNSKEY in it. Load reports failure for this just as it does for a file
  // that is not there.
  std::ofstream(path) << "; nothing\n. IN A 192.0.2.1\n";
  TTrustAnchors anchors;
  std::vector<std::string> problems;
  EXPECT_FALSE(anchors.Load(path, problems));
  EXPECT_FALSE(anchors.Load((dir / "missing").string(), problems));
}

// ---------------------------------------------------------------------------
// The cache's states

TEST(DnssecCacheTest, ValidatedRecordsOutrankGlueAndUpgradeEqualOnes) {
  TDnsCache cache(nullptr, nullptr);
  TRR glue = A("ns.example.test.", "192.0.2.53");
  TRR forged = A("ns.example.test.", "192.0.2.66");
  cache.Add(glue);
  cache.Add(forged);
  std::vector<uint32_t> addresses;
  std::vector<int32_t> ttls;
  // Starts at a state the records don't have, so the check below shows that FindA sets it.
  TDnsSecurity security = TDnsSecurity::Secure;
  EXPECT_EQ(cache.FindA("ns.example.test.", addresses, ttls, &security), 2);
  EXPECT_EQ(security, TDnsSecurity::Unchecked);
  // The validated answer takes the equal glue record's place; the other
  // glue no longer shows.
  glue.Security = TDnsSecurity::Secure;
  EXPECT_TRUE(cache.Add(glue));
  EXPECT_EQ(cache.FindA("ns.example.test.", addresses, ttls, &security), 1);
  EXPECT_EQ(security, TDnsSecurity::Secure);
  EXPECT_EQ(addresses[0], inet_addr("192.0.2.53"));
  // A lower state never replaces a higher one.
  glue.Security = TDnsSecurity::Bogus;
  EXPECT_FALSE(cache.Add(glue));
  // A proven absence of DS at a cut, with the flag that says the name is a delegation; both must
  // come back from the lookup.
  cache.AddNegative("b.example.test.", kTypeDs, 60, TDnsSecurity::Secure, true);
  bool delegation = false;
  EXPECT_EQ(cache.FindNegative("b.example.test.", kTypeDs, &security, &delegation),
            TDnsCache::TNegative::NoData);
  EXPECT_EQ(security, TDnsSecurity::Secure);
  EXPECT_TRUE(delegation);
}

}  // namespace
}  // namespace pelmar
