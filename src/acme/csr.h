// The certificate signing request of an ACME order (RFC 8555 section 7.4):
// PKCS #10 with every name in subjectAltName and the first as common name
// where it fits (64 characters), signed with SHA-256 by the certificate's key.
//
//   MakeCsr(key, names): the DER bytes; empty when OpenSSL could not make it.
#pragma once

#include <string>
#include <vector>

namespace pelmar {

class TAcmeKey;

std::string MakeCsr(const TAcmeKey& key, const std::vector<std::string>& names);

}  // namespace pelmar
