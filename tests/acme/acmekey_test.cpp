#include "acme/acmekey.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

namespace pelmar {
namespace {

// A JWS signature checked with the key's public half; ECDSA's r || s is
// turned back into DER for OpenSSL.
bool Verifies(const TAcmeKey& key, const std::string& data, std::string signature) {
  if (key.IsEcdsa()) {
    if (signature.size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
    ECDSA_SIG_set0(sig, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    signature.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.Handle()) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

TEST(Base64Url, HasNoPaddingAndTheUrlAlphabet) {
  const struct {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) EXPECT_EQ(Base64Url(c.bytes), c.text) << c.text;
}

class AcmeKeyTest : public testing::TestWithParam<TAcmeKeyType> {};

TEST_P(AcmeKeyTest, SignsWhatItsJwkVerifiesAndSurvivesItsPem) {
  std::unique_ptr<TAcmeKey> key = TAcmeKey::Generate(GetParam());
  ASSERT_TRUE(key);
  const nlohmann::json jwk = nlohmann::json::parse(key->Jwk());
  if (GetParam() == TAcmeKeyType::kEcdsa) {
    EXPECT_EQ(key->Algorithm(), "ES256");
    EXPECT_EQ(key->Jwk().rfind("{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"", 0), 0u);
    EXPECT_EQ(jwk["x"].get<std::string>().size(), 43u);  // 32 bytes, leading zeros kept
  } else {
    EXPECT_EQ(key->Algorithm(), "RS256");
    EXPECT_EQ(key->Jwk().rfind("{\"e\":\"AQAB\",\"kty\":\"RSA\",\"n\":\"", 0), 0u);
  }
  EXPECT_EQ(key->Thumbprint().size(), 43u);
  const std::string signature = key->Sign("header.payload");
  EXPECT_TRUE(Verifies(*key, "header.payload", signature));
  EXPECT_FALSE(Verifies(*key, "header.payloaD", signature));

  std::string error;
  std::unique_ptr<TAcmeKey> again = TAcmeKey::FromPem(key->Pem(), error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->Jwk(), key->Jwk());
}

INSTANTIATE_TEST_SUITE_P(Types, AcmeKeyTest,
                         testing::Values(TAcmeKeyType::kEcdsa, TAcmeKeyType::kRsa),
                         [](const auto& info) {
                           return info.param == TAcmeKeyType::kRsa ? "Rsa" : "Ecdsa";
                         });

TEST(AcmeKey, CertifiesOnlyACertificateOfItsKey) {
  std::unique_ptr<TAcmeKey> key = TAcmeKey::Generate(TAcmeKeyType::kEcdsa);
  std::unique_ptr<TAcmeKey> other = TAcmeKey::Generate(TAcmeKeyType::kEcdsa);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("mail.test"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key->Handle());
  ASSERT_GT(X509_sign(cert, key->Handle(), EVP_sha256()), 0);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  const std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  X509_free(cert);
  EXPECT_TRUE(key->Certifies(pem));
  EXPECT_FALSE(other->Certifies(pem));
  EXPECT_FALSE(key->Certifies("no certificate"));
}

TEST(AcmeKey, TextWithoutAKeyIsRefused) {
  std::string error;
  EXPECT_FALSE(
      TAcmeKey::FromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", error));
  EXPECT_EQ(error, "no private key");
}

}  // namespace
}  // namespace pelmar
