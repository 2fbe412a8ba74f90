// The cryptography of DKIM and ARC, through OpenSSL: key pairs (RSA and
// Ed25519) with their PEM files and published forms, signing, verifying
// and the digests of canonical text.
//
//   TDkimPrivateKey::Generate(type): a new key pair (RSA of kRsaBits).
//   TDkimPrivateKey::Load(path, error): the key of a PEM file; null with
//     `error` set when it can't be read or is neither RSA nor Ed25519.
//   Save(path): writes the PEM file created with mode 0600 (and synced);
//     false when it could not be written.
//   PublicKey(): the p= value of its key record (base64 of the
//     SubjectPublicKeyInfo for RSA, of the raw 32 bytes for Ed25519).
//   Sign(data, out): rsa-sha256 signs the data with PKCS#1 v1.5 and
//     SHA-256; ed25519-sha256 signs the SHA-256 digest of the data.
//   VerifyDkim(type, hash, key, data, signature): the same from the other
//     side, with `key` the decoded p= value. RSA keys shorter than
//     kMinRsaBits are refused (kWeakKey).
//   THash: a running SHA-256 or SHA-1 digest; Digest(hash, data) one at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace pelmar {

enum class TDkimKeyType { kRsa, kEd25519 };
enum class TDkimHash { kSha256, kSha1 };
enum class TVerifyOutcome { kGood, kBad, kBadKey, kWeakKey };

constexpr int kRsaBits = 2048;
constexpr int kMinRsaBits = 1024;

class TDkimPrivateKey {
 public:
  static std::unique_ptr<TDkimPrivateKey> Generate(TDkimKeyType type);
  static std::unique_ptr<TDkimPrivateKey> Load(const std::string& path, std::string& error);
  ~TDkimPrivateKey();
  TDkimPrivateKey(const TDkimPrivateKey&) = delete;
  TDkimPrivateKey& operator=(const TDkimPrivateKey&) = delete;

  bool Save(const std::string& path) const;
  TDkimKeyType Type() const { return type_; }
  std::string PublicKey() const;
  bool Sign(std::string_view data, std::string& out) const;

 private:
  TDkimPrivateKey(EVP_PKEY* key, TDkimKeyType type) : key_(key), type_(type) {}
  EVP_PKEY* key_;
  TDkimKeyType type_;
};

TVerifyOutcome VerifyDkim(TDkimKeyType type, TDkimHash hash, std::string_view key,
                          std::string_view data, std::string_view signature);

class THash;
std::string Digest(TDkimHash hash, std::string_view data);

class THash {
 public:
  explicit THash(TDkimHash hash);
  ~THash();
  THash(const THash&) = delete;
  THash& operator=(const THash&) = delete;
  void Add(std::string_view data);
  // The digest; the hash takes no more data afterwards.
  std::string Finish();

 private:
  EVP_MD_CTX* context_;
};

}  // namespace pelmar
