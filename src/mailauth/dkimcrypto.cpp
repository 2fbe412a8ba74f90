// DKIM cryptography through OpenSSL. See dkimcrypto.h.
#include "mailauth/dkimcrypto.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/base64.h"

namespace pelmar {

namespace {

struct TFreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TFreeContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct TFreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFreeKey>;
using TContext = std::unique_ptr<EVP_MD_CTX, TFreeContext>;

const EVP_MD* DigestOf(TDkimHash hash) {
  return hash == TDkimHash::kSha1 ? EVP_sha1() : EVP_sha256();
}

bool TypeOf(EVP_PKEY* key, TDkimKeyType& type) {
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) type = TDkimKeyType::kRsa;
  else if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) type = TDkimKeyType::kEd25519;
  else return false;
  return true;
}

// An RSA key of a key record: SubjectPublicKeyInfo, or the bare RSAPublicKey.
TKey RsaPublicKey(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  TKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    p = reinterpret_cast<const unsigned char*>(der.data());
    key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  }
  if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) key.reset();
  return key;
}

}  // namespace

std::unique_ptr<TDkimPrivateKey> TDkimPrivateKey::Generate(TDkimKeyType type) {
  EVP_PKEY* key = type == TDkimKeyType::kRsa
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kRsaBits))
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return nullptr;
  return std::unique_ptr<TDkimPrivateKey>(new TDkimPrivateKey(key, type));
}

std::unique_ptr<TDkimPrivateKey> TDkimPrivateKey::Load(const std::string& path,
                                                       std::string& error) {
  std::unique_ptr<BIO, TFreeBio> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    error = "can't be read";
    return nullptr;
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  TDkimKeyType type;
  if (key == nullptr || !TypeOf(key, type)) {
    EVP_PKEY_free(key);
    error = "holds no RSA or Ed25519 private key";
    return nullptr;
  }
  return std::unique_ptr<TDkimPrivateKey>(new TDkimPrivateKey(key, type));
}

TDkimPrivateKey::~TDkimPrivateKey() { EVP_PKEY_free(key_); }

bool TDkimPrivateKey::Save(const std::string& path) const {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::unique_ptr<BIO, TFreeBio> mem(BIO_new(BIO_s_mem()));
  bool ok = mem && PEM_write_bio_PrivateKey(mem.get(), key_, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = ok ? BIO_get_mem_data(mem.get(), &data) : 0;
  ok = ok && length > 0 && ::write(fd, data, static_cast<size_t>(length)) == length;
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

std::string TDkimPrivateKey::PublicKey() const {
  if (type_ == TDkimKeyType::kEd25519) {
    unsigned char raw[32];
    size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_, raw, &length) != 1) return {};
    return Base64Encode(raw, length);
  }
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key_, &der);
  if (length <= 0) return {};
  std::string out = Base64Encode(der, static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

bool TDkimPrivateKey::Sign(std::string_view data, std::string& out) const {
  TContext context(EVP_MD_CTX_new());
  if (!context) return false;
  std::string digest;
  const EVP_MD* md = EVP_sha256();
  if (type_ == TDkimKeyType::kEd25519) {
    digest = Digest(TDkimHash::kSha256, data);
    data = digest;
    md = nullptr;
  }
  size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSignInit(context.get(), nullptr, md, nullptr, key_) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, bytes, data.size()) != 1)
    return false;
  out.resize(length);
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length, bytes,
                     data.size()) != 1)
    return false;
  out.resize(length);
  return true;
}

TVerifyOutcome VerifyDkim(TDkimKeyType type, TDkimHash hash, std::string_view key,
                          std::string_view data, std::string_view signature) {
  TKey publicKey;
  std::string digest;
  const EVP_MD* md = DigestOf(hash);
  if (type == TDkimKeyType::kEd25519) {
    if (hash != TDkimHash::kSha256 || key.size() != 32) return TVerifyOutcome::kBadKey;
    publicKey.reset(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
    digest = Digest(TDkimHash::kSha256, data);
    data = digest;
    md = nullptr;
  } else {
    publicKey = RsaPublicKey(key);
    if (publicKey && EVP_PKEY_get_bits(publicKey.get()) < kMinRsaBits)
      return TVerifyOutcome::kWeakKey;
  }
  if (!publicKey) return TVerifyOutcome::kBadKey;
  TContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr, publicKey.get()) != 1)
    return TVerifyOutcome::kBadKey;
  const int good = EVP_DigestVerify(
      context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return good == 1 ? TVerifyOutcome::kGood : TVerifyOutcome::kBad;
}

THash::THash(TDkimHash hash) : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(context_, DigestOf(hash), nullptr);
}

THash::~THash() { EVP_MD_CTX_free(context_); }

void THash::Add(std::string_view data) { EVP_DigestUpdate(context_, data.data(), data.size()); }

std::string THash::Finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest, &length);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string Digest(TDkimHash kind, std::string_view data) {
  THash hash(kind);
  hash.Add(data);
  return hash.Finish();
}

}  // namespace pelmar
