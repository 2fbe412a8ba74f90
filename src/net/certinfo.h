// What the servers and the ACME client need to know of a certificate.
//
//   ReadCertificate(pem): the first certificate of a PEM chain (the
//     server's own): its validity, its DNS names (subjectAltName, or the
//     common name where it has none) and its renewal identifier; none when
//     the text holds no certificate.
//   ReadCertificateFile(path): the same from a file of at most 1 MiB.
//   NameCovers(pattern, host): whether a certificate name covers a host name
//     (RFC 6125: any letter case, a wildcard only as the whole leftmost
//     label and for exactly one label).
//   CoversAll(info, hosts): whether every host is covered by one of the
//     certificate's names.
//   ExpiresSoon(info, now): less than kCertificateWarning (14 days) is left,
//     which the log, the tray and `pelmar check` warn about.
//   CertificateDate(time): "2025-01-02 03:04:05 UTC".
//
// The renewal identifier (RFC 9773) is base64url of the key identifier of
// the certificate's Authority Key Identifier, ".", and base64url of the DER
// bytes of its serial number; empty when the certificate has no key
// identifier.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

constexpr long kCertificateWarning = 14 * 24 * 3600;

struct TCertificateInfo {
  time_t NotBefore = 0;
  time_t NotAfter = 0;
  std::vector<std::string> Names;
  std::string RenewalId;
};

std::optional<TCertificateInfo> ReadCertificate(std::string_view pem);
std::optional<TCertificateInfo> ReadCertificateFile(const std::string& path);
bool NameCovers(std::string_view pattern, std::string_view host);
bool CoversAll(const TCertificateInfo& info, const std::vector<std::string>& hosts);
bool ExpiresSoon(const TCertificateInfo& info, time_t now);
std::string CertificateDate(time_t when);

}  // namespace pelmar
