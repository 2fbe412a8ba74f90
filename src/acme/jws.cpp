// Signed ACME request bodies.
#include "acme/jws.h"

#include <nlohmann/json.hpp>

#include "acme/acmekey.h"

namespace pelmar {

// A request without a kid carries the public key itself, as when an account isn't registered yet;
// the header holds one or the other, not both.
std::string JwsBody(const TAcmeKey& key, const std::string& url, const std::string& nonce,
                    const std::string& kid, const std::string& payload) {
  nlohmann::json header = {{"alg", key.Algorithm()}, {"nonce", nonce}, {"url", url}};
  if (kid.empty()) header["jwk"] = nlohmann::json::parse(key.Jwk());
  else header["kid"] = kid;
  const std::string protectedPart = Base64Url(header.dump());
  const std::string payloadPart = Base64Url(payload);
  // The signature covers the encoded texts, so these same strings must go into the body; encoding
  // the header anew could change its bytes.
  const std::string signature = key.Sign(protectedPart + "." + payloadPart);
  if (signature.empty()) return {};
  return nlohmann::json{
      {"protected", protectedPart}, {"payload", payloadPart}, {"signature", Base64Url(signature)}}
      .dump();
}

}  // namespace pelmar
