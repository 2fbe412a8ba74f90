// Certificate facts through OpenSSL.
#include "net/certinfo.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <fstream>
#include <iterator>

#include "foundation/asciicase.h"

namespace pelmar {

namespace {

// Turns PEM text into a plain TCertificateInfo and answers questions about it. ReadCertificateFile
// hands the text it read to ReadCertificate, which parses one X509 and fills the fields through
// TimeOf, NamesOf and RenewalIdOf. The OpenSSL objects are freed before it returns, so the result
// owns copies and the name and expiry checks need no OpenSSL.
constexpr size_t kMaxFile = 1024 * 1024;

// A missing or unreadable time becomes 0, which as NotAfter reads as long expired. timegm takes
// the fields as UTC, where mktime would shift them by the local zone.
time_t TimeOf(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return 0;
  return timegm(&tm);
}

// `count` is the number of bits in `bits` not yet written, at most 12; older bits fall off the top
// unused. The single byte 0xff gives 63 '_', then its last two bits padded to 110000, 48 'w':
// "_w".
std::string Base64UrlOf(const unsigned char* data, int length) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (int i = 0; i < length; ++i) {
    bits = (bits << 8) | data[i];
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  // Two or four bits may be left over; zeros fill them up on the right, and no '=' follows.
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

std::vector<std::string> NamesOf(X509* cert) {
  std::vector<std::string> names;
  auto* alt =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* text = name->d.dNSName;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<size_t>(ASN1_STRING_length(text)));
  }
  // Noted before the free: a subjectAltName without DNS entries gives an empty list, not the
  // common name.
  const bool hadAlt = alt != nullptr;
  GENERAL_NAMES_free(alt);
  if (hadAlt) return names;
  char common[256];
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common,
                                sizeof common) > 0)
    names.emplace_back(common);
  return names;
}

// The DER content octets of the serial number, as the renewal identifier
// takes them.
std::string RenewalIdOf(X509* cert) {
  auto* aki = static_cast<AUTHORITY_KEYID*>(
      X509_get_ext_d2i(cert, NID_authority_key_identifier, nullptr, nullptr));
  std::string id;
  if (aki && aki->keyid) {
    unsigned char* der = nullptr;
    // With `der` null, OpenSSL allocates the buffer, hence the OPENSSL_free. Serial 0x80 encodes
    // as 02 02 00 80; the sign octet 00 belongs to the content and stays, giving "AIA".
    const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &der);
    // Tag and length (short form: a serial is at most 20 octets) go.
    if (length > 2)
      id = Base64UrlOf(ASN1_STRING_get0_data(aki->keyid), ASN1_STRING_length(aki->keyid)) + "." +
           Base64UrlOf(der + 2, length - 2);
    OPENSSL_free(der);
  }
  AUTHORITY_KEYID_free(aki);
  return id;
}

}  // namespace

std::optional<TCertificateInfo> ReadCertificate(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  // A failed parse leaves entries in this thread's error queue, where a later TLS call could take
  // them for its own.
  ERR_clear_error();
  if (cert == nullptr) return std::nullopt;
  TCertificateInfo info;
  info.NotBefore = TimeOf(X509_get0_notBefore(cert));
  info.NotAfter = TimeOf(X509_get0_notAfter(cert));
  info.Names = NamesOf(cert);
  info.RenewalId = RenewalIdOf(cert);
  X509_free(cert);
  return info;
}

std::optional<TCertificateInfo> ReadCertificateFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text;
  char block[4096];
  while (text.size() <= kMaxFile && file.read(block, sizeof block), file.gcount() > 0)
    text.append(block, static_cast<size_t>(file.gcount()));
  if (text.size() > kMaxFile) return std::nullopt;
  return ReadCertificate(text);
}

bool NameCovers(std::string_view pattern, std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  if (pattern.empty() || host.empty()) return false;
  if (!pattern.starts_with("*.")) return SameAscii(pattern, host);
  const size_t dot = host.find('.');
  return dot != std::string_view::npos && dot > 0 && SameAscii(pattern.substr(1), host.substr(dot));
}

// An empty host list counts as covered.
bool CoversAll(const TCertificateInfo& info, const std::vector<std::string>& hosts) {
  for (const std::string& host : hosts) {
    bool covered = false;
    for (const std::string& name : info.Names) covered = covered || NameCovers(name, host);
    if (!covered) return false;
  }
  return true;
}

// The difference is negative after expiry, so an expired certificate counts too; exactly 14 days
// left does not.
bool ExpiresSoon(const TCertificateInfo& info, time_t now) {
  return info.NotAfter - now < kCertificateWarning;
}

std::string CertificateDate(time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

}  // namespace pelmar
