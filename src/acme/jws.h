// The signed request bodies of ACME (RFC 8555 section 6.2): flattened JWS
// JSON serialisation with the protected header alg, nonce, url and either
// the account key itself (jwk, before the account exists) or the account's
// URL (kid).
//
//   JwsBody(key, url, nonce, kid, payload): the body; `payload` is the JSON
//     text, empty for POST-as-GET.
#pragma once

#include <string>

namespace pelmar {

class TAcmeKey;

std::string JwsBody(const TAcmeKey& key, const std::string& url, const std::string& nonce,
                    const std::string& kid, const std::string& payload);

}  // namespace pelmar
