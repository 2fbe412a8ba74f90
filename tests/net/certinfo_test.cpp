/*
 * Builds certificates in memory with OpenSSL and checks what ReadCertificate takes from their PEM
 * text: validity times, host names and the renewal identifier. CoversAll and NameCovers then match
 * those names against hosts, and ExpiresSoon judges the end time against a given clock value.
 * Times are seconds since 1970 and are passed in, so results do not depend on the current date.
 */
#include "net/certinfo.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace pelmar {
namespace {

// A self-signed certificate with the serial and authority key identifier of
// the example of RFC 9773 section 4.1, valid from `from` to `until`.
std::string ExampleCertificate(const char* altNames, time_t from, time_t until) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that has extensions.
  X509_set_version(cert, 2);
  BIGNUM* serial = nullptr;
  BN_hex2bn(&serial, "87654321");
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
  ASN1_TIME_set(X509_getm_notBefore(cert), from);
  ASN1_TIME_set(X509_getm_notAfter(cert), until);
  X509_set_pubkey(cert, key);
  // The common name is set in both uses, so the test with alternative names also shows that it is
  // then left out.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("common.test"), -1, -1, 0);
  AUTHORITY_KEYID* aki = AUTHORITY_KEYID_new();
  const unsigned char id[] = {0x69, 0x88, 0x5B, 0x6B, 0x87, 0x46, 0x40, 0x41, 0xE1, 0xB3,
                              0x7B, 0x84, 0x7B, 0xA0, 0xAE, 0x2C, 0xDE, 0x01, 0xC8, 0xD4};
  aki->keyid = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(aki->keyid, id, sizeof id);
  // The extension gets its own encoded copy, so aki is freed here by its maker.
  X509_add1_ext_i2d(cert, NID_authority_key_identifier, aki, 0, X509V3_ADD_DEFAULT);
  AUTHORITY_KEYID_free(aki);
  if (altNames) {
    X509_EXTENSION* alt = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, altNames);
    X509_add_ext(cert, alt, -1);
    X509_EXTENSION_free(alt);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into the BIO's own memory, so the string has to copy it before BIO_free.
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

TEST(CertificateInfo, ValidityNamesAndTheRenewalIdentifierOfRfc9773) {
  const auto info = ReadCertificate(
      ExampleCertificate("DNS:mail.test,IP:127.0.0.1,DNS:*.example.org", 1000, 2000000));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->NotBefore, 1000);
  EXPECT_EQ(info->NotAfter, 2000000);
  // Only DNS entries count, in their order; the IP entry is skipped.
  EXPECT_EQ(info->Names, (std::vector<std::string>{"mail.test", "*.example.org"}));
  // Key identifier and serial, each in base64url without padding, joined by a dot. The serial's
  // top bit is set, so its DER bytes are 00 87 65 43 21, and the leading zero gives the "AI" at
  // the start of "AIdlQyE".
  EXPECT_EQ(info->RenewalId, "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
  EXPECT_TRUE(CoversAll(*info, {"MAIL.test", "smtp.example.org"}));
  // One uncovered host is enough for false: "*.example.org" does not cover example.org itself.
  EXPECT_FALSE(CoversAll(*info, {"mail.test", "example.org"}));
}

TEST(CertificateInfo, WithoutAltNamesTheCommonNameCounts) {
  const auto info = ReadCertificate(ExampleCertificate(nullptr, 0, 1));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Names, std::vector<std::string>{"common.test"});
  EXPECT_FALSE(ReadCertificate("no certificate"));
}

// Case and a final dot in the host are ignored. A "*" stands for exactly one whole, non-empty
// label, so neither "a.b" nor "m*" fits, and an empty pattern covers nothing.
TEST(CertificateInfo, NameCovers) {
  const struct {
    const char* pattern;
    const char* host;
    bool covers;
  } cases[] = {
      {"mail.test", "mail.test", true},
      {"mail.test", "Mail.Test.", true},
      {"mail.test", "smtp.test", false},
      {"*.example.org", "mx.example.org", true},
      {"*.example.org", "example.org", false},
      {"*.example.org", "a.b.example.org", false},
      {"*.example.org", ".example.org", false},
      {"m*.example.org", "mx.example.org", false},
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NameCovers(c.pattern, c.host), c.covers) << c.pattern << " " << c.host;
}

TEST(CertificateInfo, ExpiresSoonUnderFourteenDays) {
  TCertificateInfo info;
  info.NotAfter = 100 * 86400;
  // From day 86 to day 100 is exactly fourteen days, which is not yet soon; one second later it
  // is. A certificate already past its end counts as soon too.
  EXPECT_FALSE(ExpiresSoon(info, 86 * 86400));
  EXPECT_TRUE(ExpiresSoon(info, 86 * 86400 + 1));
  EXPECT_TRUE(ExpiresSoon(info, 200 * 86400));
}

}  // namespace
}  // namespace pelmar
