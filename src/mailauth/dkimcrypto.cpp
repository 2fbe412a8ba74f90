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
#include <mutex>
#include <unordered_map>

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

// Fetched once: the digest of EVP_sha256() is looked up in the providers,
// under their locks, at every use.
const EVP_MD* DigestOf(TDkimHash hash) {
  // The fetched digests are kept for the life of the process and never freed. Should a fetch fail,
  // the built-in method is used instead.
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (hash == TDkimHash::kSha1) return sha1 != nullptr ? sha1 : EVP_sha1();
  return sha256 != nullptr ? sha256 : EVP_sha256();
}

// Leaves `type` unset and returns false for any other kind of key.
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
    // The decoder may move the pointer, so it is set back before the second form is tried.
    p = reinterpret_cast<const unsigned char*>(der.data());
    key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  }
  // SubjectPublicKeyInfo can hold keys of any kind; one that is not RSA is refused though it
  // decoded well.
  if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) key.reset();
  return key;
}

// The decoded keys of the last key records verified with. Decoding a key
// costs several verifications, and a sender's key is the same message
// after message. A key is only read once made, which any thread may do.
class TKeyCache {
 public:
  static constexpr size_t kMaxKeys = 256;

  // Returns a shared key, so a caller can go on using it after the cache has dropped it. Bytes
  // that don't decode give null and are not remembered.
  std::shared_ptr<EVP_PKEY> Find(TDkimKeyType type, std::string_view bytes) {
    const std::string name = Name(type, bytes);
    {
      std::lock_guard<std::mutex> hold(lock_);
      const auto found = keys_.find(name);
      if (found != keys_.end()) return found->second;
    }
    // Decoding runs outside the lock, so it holds up no other thread. Two threads may decode the
    // same key at once; `emplace` keeps the first, and each still has a valid key of its own.
    std::shared_ptr<EVP_PKEY> key(Decode(type, bytes).release(), TFreeKey());
    if (!key) return key;
    std::lock_guard<std::mutex> hold(lock_);
    // A full cache is emptied as a whole: the 257th key finds 256 stored, clears them and goes in
    // alone. This bounds the memory without tracking use.
    if (keys_.size() >= kMaxKeys) keys_.clear();
    keys_.emplace(name, key);
    return key;
  }

 private:
  static std::string Name(TDkimKeyType type, std::string_view bytes) {
    // The leading letter keeps the same bytes under two key types from sharing an entry.
    return (type == TDkimKeyType::kRsa ? "r" : "e") + std::string(bytes);
  }

  static TKey Decode(TDkimKeyType type, std::string_view bytes) {
    if (type == TDkimKeyType::kRsa) return RsaPublicKey(bytes);
    return TKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(bytes.data()),
                                            bytes.size()));
  }

  std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<EVP_PKEY>> keys_;
};

TKeyCache& PublicKeys() {
  // Never deleted on purpose: a destructor at exit could take the cache from a thread still
  // verifying.
  static TKeyCache* const cache = new TKeyCache;  // used until exit, by any thread
  return *cache;
}

}  // namespace

std::unique_ptr<TDkimPrivateKey> TDkimPrivateKey::Generate(TDkimKeyType type) {
  // The size is passed through a variable argument list, where OpenSSL reads a size_t, so the cast
  // is needed.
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
    // Reached with no key at all or with one of another type; EVP_PKEY_free accepts null, so both
    // take this path.
    EVP_PKEY_free(key);
    error = "holds no RSA or Ed25519 private key";
    return nullptr;
  }
  // The new object takes over `key` and frees it in its destructor.
  return std::unique_ptr<TDkimPrivateKey>(new TDkimPrivateKey(key, type));
}

TDkimPrivateKey::~TDkimPrivateKey() { EVP_PKEY_free(key_); }

bool TDkimPrivateKey::Save(const std::string& path) const {
  // O_EXCL makes this fail when the file exists, so a key is never overwritten, and the mode
  // applies from the moment of creation. It also means that the unlink below removes only a file
  // made by this call.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::unique_ptr<BIO, TFreeBio> mem(BIO_new(BIO_s_mem()));
  bool ok = mem && PEM_write_bio_PrivateKey(mem.get(), key_, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // `data` points into the memory BIO and is valid only while `mem` lives.
  const long length = ok ? BIO_get_mem_data(mem.get(), &data) : 0;
  ok = ok && length > 0 && ::write(fd, data, static_cast<size_t>(length)) == length;
  // The system call stands first in each condition so that it runs even after an earlier failure;
  // otherwise the descriptor would stay open.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

// The text for a key record's p= tag: the bare 32 bytes for Ed25519, the DER SubjectPublicKeyInfo
// for RSA, both in Base64. Empty when OpenSSL can't export the key.
std::string TDkimPrivateKey::PublicKey() const {
  if (type_ == TDkimKeyType::kEd25519) {
    unsigned char raw[32];
    size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_, raw, &length) != 1) return {};
    return Base64Encode(raw, length);
  }
  unsigned char* der = nullptr;
  // With a null `der` OpenSSL allocates the buffer itself, so it has to be freed with
  // OPENSSL_free.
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
  const EVP_MD* md = DigestOf(TDkimHash::kSha256);
  if (type_ == TDkimKeyType::kEd25519) {
    // DKIM signs the SHA-256 digest of the data with Ed25519, not the data itself. Ed25519 does
    // its own hashing, so `md` must be null. `data` then views `digest`, which is why that string
    // is declared outside the block.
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
  std::string digest;
  const EVP_MD* md = DigestOf(hash);
  if (type == TDkimKeyType::kEd25519) {
    // Ed25519 is defined here with SHA-256 and a raw key of 32 bytes only; anything else is
    // reported as a bad key before the cache is asked.
    if (hash != TDkimHash::kSha256 || key.size() != 32) return TVerifyOutcome::kBadKey;
    digest = Digest(TDkimHash::kSha256, data);
    data = digest;
    md = nullptr;
  }
  const std::shared_ptr<EVP_PKEY> publicKey = PublicKeys().Find(type, key);
  if (!publicKey) return TVerifyOutcome::kBadKey;
  // A key can decode well and still be too short, which gets an outcome of its own.
  if (type == TDkimKeyType::kRsa && EVP_PKEY_get_bits(publicKey.get()) < kMinRsaBits)
    return TVerifyOutcome::kWeakKey;
  TContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr, publicKey.get()) != 1)
    return TVerifyOutcome::kBadKey;
  const int good = EVP_DigestVerify(
      context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Only 1 means a match; 0 and negative error values both count as a bad signature.
  return good == 1 ? TVerifyOutcome::kGood : TVerifyOutcome::kBad;
}

THash::THash(TDkimHash hash) : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(context_, DigestOf(hash), nullptr);
}

THash::~THash() { EVP_MD_CTX_free(context_); }

void THash::Add(std::string_view data) { EVP_DigestUpdate(context_, data.data(), data.size()); }

// Ends the computation: no Add may follow, and it is to be called once. The result is raw bytes,
// 32 for SHA-256 and 20 for SHA-1, not hexadecimal text.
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
