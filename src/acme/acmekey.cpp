// ACME keys over OpenSSL 3.
#include "acme/acmekey.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "foundation/base64.h"

namespace pelmar {

namespace {

// Wraps an OpenSSL private key and turns it into the texts and signatures that ACME needs.
// Generate and FromPem are the ways to get a TAcmeKey, which then owns the EVP_PKEY until its
// destructor frees it. Signatures and public numbers leave OpenSSL as DER or BIGNUM and pass
// through RawEcdsa and BnBytes into the fixed layouts of JOSE. Functions that may leave entries in
// OpenSSL's error queue of the thread clear it, so that a later TLS call there does not read them
// as its own.
constexpr int kCoordinate = 32;  // bytes of a P-256 coordinate
constexpr int kRsaBits = 2048;

struct TBnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using TBn = std::unique_ptr<BIGNUM, TBnFree>;

// OpenSSL allocates the number because `n` starts as null, and the caller owns it. When the key
// has no such parameter the result is null, which BnBytes turns into an empty string.
TBn Param(EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key, name, &n);
  return TBn(n);
}

// `pad` 0: the minimal big-endian form.
std::string BnBytes(const BIGNUM* n, int pad) {
  if (n == nullptr) return {};
  // With a pad of 32 a coordinate that needs just 31 bytes gets a leading zero; without a pad the
  // RSA exponent 65537 takes the three bytes 01 00 01.
  std::string out(static_cast<size_t>(pad > 0 ? pad : BN_num_bytes(n)), '\0');
  if (pad > 0) BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), pad);
  else BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// DER ECDSA-Sig-Value to the fixed r || s of JWS.
std::string RawEcdsa(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return {};
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to `sig`, so they are copied out before it is freed.
  ECDSA_SIG_get0(sig, &r, &s);
  std::string out = BnBytes(r, kCoordinate) + BnBytes(s, kCoordinate);
  ECDSA_SIG_free(sig);
  return out;
}

}  // namespace

// The bytes fb ff encode as "+/8=" and come out as "-_8".
std::string Base64Url(std::string_view bytes) {
  std::string text = Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

// The digest is 32 raw bytes, not hex: Thumbprint encodes it, and the tls-alpn-01 certificate
// carries it as it is.
std::string Sha256(std::string_view bytes) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::unique_ptr<TAcmeKey> TAcmeKey::Generate(TAcmeKeyType type) {
  EVP_PKEY* key = type == TAcmeKeyType::kRsa ? EVP_RSA_gen(kRsaBits) : EVP_EC_gen("P-256");
  ERR_clear_error();
  return key ? std::unique_ptr<TAcmeKey>(new TAcmeKey(key)) : nullptr;
}

std::unique_ptr<TAcmeKey> TAcmeKey::FromPem(std::string_view pem, std::string& error) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  ERR_clear_error();
  // The other methods treat whatever is not EC as RSA, so a key of another type, Ed25519 for one,
  // has to be turned away here.
  if (key && (EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "RSA")))
    return std::unique_ptr<TAcmeKey>(new TAcmeKey(key));
  EVP_PKEY_free(key);
  error = key ? "a key of neither ECDSA nor RSA" : "no private key";
  return nullptr;
}

TAcmeKey::~TAcmeKey() { EVP_PKEY_free(key_); }

bool TAcmeKey::IsEcdsa() const { return EVP_PKEY_is_a(key_, "EC"); }

std::string TAcmeKey::Pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string text;
  if (bio && PEM_write_bio_PKCS8PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr)) {
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied before BIO_free. A failed
    // write leaves the text empty.
    long size = BIO_get_mem_data(bio, &data);
    text.assign(data, static_cast<size_t>(size));
  }
  BIO_free(bio);
  return text;
}

// The text is hashed byte for byte by Thumbprint: a space, another order or an extra member such
// as "alg" would change the thumbprint and with it every key authorization.
std::string TAcmeKey::Jwk() const {
  if (IsEcdsa()) {
    TBn x = Param(key_, OSSL_PKEY_PARAM_EC_PUB_X);
    TBn y = Param(key_, OSSL_PKEY_PARAM_EC_PUB_Y);
    return "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + Base64Url(BnBytes(x.get(), kCoordinate)) +
           "\",\"y\":\"" + Base64Url(BnBytes(y.get(), kCoordinate)) + "\"}";
  }
  TBn n = Param(key_, OSSL_PKEY_PARAM_RSA_N);
  TBn e = Param(key_, OSSL_PKEY_PARAM_RSA_E);
  return "{\"e\":\"" + Base64Url(BnBytes(e.get(), 0)) + "\",\"kty\":\"RSA\",\"n\":\"" +
         Base64Url(BnBytes(n.get(), 0)) + "\"}";
}

std::string TAcmeKey::Thumbprint() const { return Base64Url(Sha256(Jwk())); }

std::string TAcmeKey::Algorithm() const { return IsEcdsa() ? "ES256" : "RS256"; }

std::string TAcmeKey::Sign(std::string_view data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature;
  size_t size = 0;
  // The first EVP_DigestSign has no buffer and just asks for the largest size; the second signs
  // and sets the real one. A DER signature over P-256 may be announced as 72 bytes and take 70,
  // hence the second resize. RawEcdsa then makes 64 bytes of it, while an RSA 2048 signature stays
  // at 256.
  if (ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
      EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) == 1) {
    signature.resize(size);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1)
      signature.resize(size);
    else signature.clear();
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (!signature.empty() && IsEcdsa()) return RawEcdsa(signature);
  return signature;
}

bool TAcmeKey::Certifies(std::string_view pem) const {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  // Compares the public key in the certificate with ours. Text that holds no certificate gives
  // false, and the error a mismatch queues is cleared below.
  const bool same = cert != nullptr && X509_check_private_key(cert, key_) == 1;
  X509_free(cert);
  BIO_free(bio);
  ERR_clear_error();
  return same;
}

}  // namespace pelmar
