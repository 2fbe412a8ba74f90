// Private keys of the ACME client: the account key that signs its requests
// and the key of each certificate, ECDSA P-256 or RSA 2048.
//
//   TAcmeKey::Generate(type): a new key; none when OpenSSL can't make one.
//   TAcmeKey::FromPem(pem, error): a key from its PEM text; none, with
//     `error`, when it is no private key of either kind.
//   Pem(): the key as PKCS #8 PEM (unencrypted: files holding it are 0600).
//   Jwk(): the public key as a JSON Web Key with exactly the members RFC
//     7638 takes, in their order, so that it is also the text Thumbprint()
//     hashes.
//   Thumbprint(): base64url SHA-256 of Jwk() (RFC 7638).
//   Algorithm(): "ES256" or "RS256".
//   Sign(data): the JWS signature of `data` (for ECDSA r and s of 32 bytes
//     each, as RFC 7518 wants, not DER); empty when signing failed.
//   Certifies(pem): whether the first certificate of the PEM chain is of
//     this key.
//
//   Base64Url(bytes): base64url without padding (RFC 7515).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mail/mailoption.h"

using EVP_PKEY = struct evp_pkey_st;

namespace pelmar {

class TAcmeKey {
 public:
  static std::unique_ptr<TAcmeKey> Generate(TAcmeKeyType type);
  static std::unique_ptr<TAcmeKey> FromPem(std::string_view pem, std::string& error);
  ~TAcmeKey();
  TAcmeKey(const TAcmeKey&) = delete;
  TAcmeKey& operator=(const TAcmeKey&) = delete;

  std::string Pem() const;
  std::string Jwk() const;
  std::string Thumbprint() const;
  std::string Algorithm() const;
  std::string Sign(std::string_view data) const;
  bool Certifies(std::string_view pem) const;
  bool IsEcdsa() const;
  EVP_PKEY* Handle() const { return key_; }

 private:
  explicit TAcmeKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_;
};

std::string Base64Url(std::string_view bytes);
std::string Sha256(std::string_view bytes);

}  // namespace pelmar
