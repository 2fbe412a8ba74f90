/*
 * Builds a small CA and a leaf certificate in memory, derives TLSA records from their keys and DER
 * bytes, and checks what MatchTlsa makes of them. Issue turns keys and names into DER strings, and
 * PublicKey, Bytes and Hash produce the record data to compare with. The TlsaMatch fixture makes
 * new keys and certificates for each test, so expected digests are computed and not written down.
 * Time is passed in as a fixed value, which keeps validity checks independent of the machine's
 * clock. ParseTlsa is tested apart, on raw record bytes.
 */
#include "net/tlsa.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace pelmar {
namespace {

constexpr time_t kNow = 1800000000;
constexpr time_t kDay = 86400;

// Owns its key and frees it on destruction, so pass it by reference: a copy would free the same
// key twice.
struct TKey {
  TKey() : Key(EVP_EC_gen("P-256")) {}
  ~TKey() { EVP_PKEY_free(Key); }
  EVP_PKEY* Key;
};

// A certificate of `key` for `subject`, signed by `issuerKey` as `issuer`,
// valid for a day around kNow.
std::string Issue(const TKey& key, const char* subject, const TKey& issuerKey, const char* issuer,
                  bool ca, const char* altNames) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  // The CA and the leaf share an issuer name, so their serial numbers must differ.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  ASN1_TIME_set(X509_getm_notBefore(cert), kNow - kDay);
  ASN1_TIME_set(X509_getm_notAfter(cert), kNow + kDay);
  X509_set_pubkey(cert, key.Key);
  auto name = [](X509_NAME* n, const char* cn) {
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
  };
  name(X509_get_subject_name(cert), subject);
  name(X509_get_issuer_name(cert), issuer);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension made here is still freed below.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (altNames) add(NID_subject_alt_name, altNames);
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  X509_sign(cert, issuerKey.Key, EVP_sha256());
  // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free after the
  // copy.
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Gives the DER SubjectPublicKeyInfo, algorithm included, which is what the records with selector
// 1 are built from.
std::vector<uint8_t> PublicKey(const TKey& key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key.Key, &der);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

std::vector<uint8_t> Hash(const std::vector<uint8_t>& data, const EVP_MD* md) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
  out.resize(size);
  return out;
}

class TlsaMatch : public testing::Test {
 protected:
  // Members are initialised in declaration order: the keys must stay above the certificates, and
  // both certificates above the chain.
  TKey caKey, leafKey, otherKey;
  std::string ca = Issue(caKey, "Test CA", caKey, "Test CA", true, nullptr);
  std::string leaf = Issue(leafKey, "mx.test", caKey, "Test CA", false, "DNS:mx.test,DNS:*.w.test");
  std::vector<std::string> chain{leaf, ca};
};

// Records read usage, selector, matching type, data. Usage 3 is compared with the leaf alone, so
// the CA's key fails there although the CA is in the chain, and names and dates do not count.
// Usage 2 also needs a valid date and a carried name: at kNow + 2 days the certificates, which end
// at kNow + 1 day, fail. "MX.test." matches mx.test, so case and a final dot are ignored.
TEST_F(TlsaMatch, Table) {
  const auto sha256 = EVP_sha256();
  const auto sha512 = EVP_sha512();
  const struct {
    const char* what;
    TTlsaRecord record;
    std::vector<std::string> chain;  // empty: the leaf and the CA
    std::vector<std::string> names;
    time_t now;
    bool matched;
  } cases[] = {
      {"EE key SHA-256", {3, 1, 1, Hash(PublicKey(leafKey), sha256)}, {}, {}, kNow, true},
      {"EE certificate SHA-256", {3, 0, 1, Hash(Bytes(leaf), sha256)}, {}, {}, kNow, true},
      {"EE key SHA-512", {3, 1, 2, Hash(PublicKey(leafKey), sha512)}, {}, {}, kNow, true},
      {"EE key in full", {3, 1, 0, PublicKey(leafKey)}, {}, {}, kNow, true},
      {"EE ignores names and dates",
       {3, 1, 1, Hash(PublicKey(leafKey), sha256)},
       {},
       {"elsewhere.test"},
       kNow + 400 * kDay,
       true},
      {"EE of another key", {3, 1, 1, Hash(PublicKey(otherKey), sha256)}, {}, {}, kNow, false},
      {"EE of the CA is no match", {3, 1, 1, Hash(PublicKey(caKey), sha256)}, {}, {}, kNow, false},
      {"TA certificate", {2, 0, 1, Hash(Bytes(ca), sha256)}, {}, {"mx.test"}, kNow, true},
      {"TA key, second name",
       {2, 1, 1, Hash(PublicKey(caKey), sha256)},
       {},
       {"other.test", "MX.test."},
       kNow,
       true},
      {"TA wildcard name", {2, 1, 1, Hash(PublicKey(caKey), sha256)}, {}, {"a.w.test"}, kNow, true},
      {"TA wildcard is one label",
       {2, 1, 1, Hash(PublicKey(caKey), sha256)},
       {},
       {"a.b.w.test"},
       kNow,
       false},
      {"TA name not carried", {2, 0, 1, Hash(Bytes(ca), sha256)}, {}, {"other.test"}, kNow, false},
      {"TA expired", {2, 0, 1, Hash(Bytes(ca), sha256)}, {}, {"mx.test"}, kNow + 2 * kDay, false},
      {"TA not in the chain sent",
       {2, 0, 1, Hash(Bytes(ca), sha256)},
       {"leaf"},
       {"mx.test"},
       kNow,
       false},
      {"PKIX-EE is not usable", {1, 1, 1, Hash(PublicKey(leafKey), sha256)}, {}, {}, kNow, false},
      {"PKIX-TA is not usable", {0, 0, 1, Hash(Bytes(ca), sha256)}, {}, {"mx.test"}, kNow, false},
      {"digest of the wrong length", {3, 1, 1, {1, 2, 3}}, {}, {}, kNow, false},
      {"unknown matching type", {3, 1, 3, Hash(PublicKey(leafKey), sha256)}, {}, {}, kNow, false},
      {"unknown selector", {3, 2, 1, Hash(PublicKey(leafKey), sha256)}, {}, {}, kNow, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent = chain;
    // A non-empty chain in a row is only a flag: its text is not used, and the fixture's leaf is
    // sent without the CA.
    if (!c.chain.empty()) sent = {leaf};
    EXPECT_EQ(MatchTlsa({c.record}, sent, c.names, c.now).Matched, c.matched) << c.what;
  }
}

TEST_F(TlsaMatch, OneMatchingRecordAmongOthersIsEnoughAndIsNamed) {
  const TTlsaRecord wrong{3, 1, 1, Hash(PublicKey(otherKey), EVP_sha256())};
  const TTlsaRecord right{3, 1, 1, Hash(PublicKey(leafKey), EVP_sha256())};
  // The wrong record comes first, so a match shows that the search goes on past a failure.
  const TTlsaMatch match = MatchTlsa({wrong, right}, chain, {}, kNow);
  EXPECT_TRUE(match.Matched);
  EXPECT_EQ(match.Detail, "DANE-EE 3 1 1");
  EXPECT_FALSE(MatchTlsa({wrong}, chain, {}, kNow).Matched);
  // A correct record still gives no match when the chain is empty or its first entry cannot be
  // parsed.
  EXPECT_FALSE(MatchTlsa({right}, {}, {}, kNow).Matched);
  EXPECT_FALSE(MatchTlsa({right}, {"not DER"}, {}, kNow).Matched);
}

TEST(TlsaRecord, ParsedFromItsData) {
  const auto record = ParseTlsa({3, 1, 1, 0xab, 0xcd});
  // ASSERT ends the test here, before an empty result is dereferenced below.
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Usage, 3);
  EXPECT_EQ(record->Selector, 1);
  EXPECT_EQ(record->Matching, 1);
  EXPECT_EQ(record->Data, (std::vector<uint8_t>{0xab, 0xcd}));
  EXPECT_FALSE(ParseTlsa({3, 1}));
}

}  // namespace
}  // namespace pelmar
