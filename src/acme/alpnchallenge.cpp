// tls-alpn-01 answers over OpenSSL.
#include "acme/alpnchallenge.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "acme/acmekey.h"
#include "foundation/asciicase.h"

namespace pelmar {

namespace {

// ALPN of the validation: a length byte and the name.
constexpr unsigned char kAcmeTls[] =
    "\x0a"
    "acme-tls/1";
constexpr char kAcmeIdentifier[] = "1.3.6.1.5.5.7.1.31";

// Accepts a client that offers acme-tls/1 and ends the handshake with an alert for a list without
// it. The size less one leaves out the literal's closing zero: 12 becomes 11, the length byte and
// ten characters.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, kAcmeTls, sizeof kAcmeTls - 1, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Wraps `der` in the OCTET STRING that holds an extension's value. X509_add_ext stores a copy, so
// both objects are freed here whether it worked or not.
bool AddExtension(X509* cert, int nid, bool critical, const std::string& der) {
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(der.data()),
                        static_cast<int>(der.size()));
  X509_EXTENSION* extension = X509_EXTENSION_create_by_NID(nullptr, nid, critical ? 1 : 0, value);
  const bool added = extension != nullptr && X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  ASN1_OCTET_STRING_free(value);
  return added;
}

// The self-signed certificate of RFC 8737 section 3 for one name.
X509* ValidationCertificate(const TAcmeKey& key, const std::string& name,
                            const std::string& keyAuthorization) {
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  // The identifier is registered with OpenSSL only when it is still unknown; certificates made
  // later in the process find it by its number.
  const int acmeNid = OBJ_txt2nid(kAcmeIdentifier) != NID_undef
                          ? OBJ_txt2nid(kAcmeIdentifier)
                          : OBJ_create(kAcmeIdentifier, "pelmarAcmeIdentifier", "acmeIdentifier");
  // Authorization ::= OCTET STRING (SIZE (32)), DER encoded.
  const std::string identifier = std::string("\x04\x20", 2) + Sha256(keyAuthorization);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* alt =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, ("DNS:" + name).c_str());
  // Version 2 means X.509 v3, which extensions need. The start lies an hour back to allow for
  // clocks that differ. Signing comes last because it covers all that was set before it.
  bool made = X509_set_version(cert, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600) != nullptr &&
              X509_set_pubkey(cert, key.Handle()) == 1 && alt != nullptr &&
              X509_add_ext(cert, alt, -1) == 1 && acmeNid != NID_undef &&
              AddExtension(cert, acmeNid, true, identifier) &&
              X509_sign(cert, key.Handle(), EVP_sha256()) > 0;
  X509_EXTENSION_free(alt);
  if (!made) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

// Makes both the context that listens and the one of each answer, so that the ALPN choice still
// applies after SelectName has switched a connection to an answer's context.
SSL_CTX* NewContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  return ctx;
}

}  // namespace

void TAlpnChallenge::TContextFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

// The listener's callback uses this object, so it is closed before the members go.
TAlpnChallenge::~TAlpnChallenge() { Withdraw(); }

// Makes a certificate with a key of its own for the name, stores it as the answer and then opens
// the port. The answer is in place first, so that the first connection already finds it.
bool TAlpnChallenge::Publish(const std::string& name, const std::string&,
                             const std::string& keyAuthorization, std::string& error) {
  std::unique_ptr<TAcmeKey> key = TAcmeKey::Generate(TAcmeKeyType::kEcdsa);
  X509* cert = key ? ValidationCertificate(*key, name, keyAuthorization) : nullptr;
  TContext ctx(cert ? NewContext() : nullptr);
  const bool ready = ctx && SSL_CTX_use_certificate(ctx.get(), cert) == 1 &&
                     SSL_CTX_use_PrivateKey(ctx.get(), key->Handle()) == 1;
  // The context holds its own references to the certificate and the key, so ours can go; freeing a
  // null certificate does nothing.
  X509_free(cert);
  ERR_clear_error();
  if (!ready) {
    error = "no validation certificate could be made";
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Stored in lower case, as SelectName looks it up. A second answer for the same name replaces
    // the first.
    answers_[AsciiLower(name)] = std::move(ctx);
    // Made once and kept across Withdraw. It has no certificate itself; SelectName brings in the
    // one that fits.
    if (!listening_) {
      listening_.reset(NewContext());
      if (!listening_) {
        error = "no TLS context";
        return false;
      }
      SSL_CTX_set_client_hello_cb(listening_.get(), SelectName, this);
    }
  }
  return listener_.Open(
      port_, [this](int fd) { Serve(fd); }, error);
}

void TAlpnChallenge::Withdraw() {
  // Closed before lock_ is taken, since a connection still being served needs that lock in Serve
  // and SelectName.
  listener_.Close();
  std::lock_guard<std::mutex> guard(lock_);
  answers_.clear();
}

// Early in the handshake: the name asked for picks its certificate; a name
// without an answer ends the handshake.
int TAlpnChallenge::SelectName(SSL* ssl, int* alert, void* self) {
  const auto* challenge = static_cast<const TAlpnChallenge*>(self);
  const unsigned char* data = nullptr;
  size_t length = 0;
  // server_name: list length (2), type (1), name length (2), name.
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &length) || length < 5 ||
      data[2] != TLSEXT_NAMETYPE_host_name) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // The length is big-endian. For example.org the bytes are 00 0b, so 11, and the whole extension
  // has 16 bytes. A stated length of 12 would need 17 and is refused below, before any byte past
  // the end is read.
  const size_t nameLength = (static_cast<size_t>(data[3]) << 8) | data[4];
  if (nameLength + 5 > length) {
    *alert = SSL_AD_DECODE_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const std::string name =
      AsciiLower(std::string(reinterpret_cast<const char*>(data + 5), nameLength));
  std::lock_guard<std::mutex> guard(challenge->lock_);
  auto it = challenge->answers_.find(name);
  if (it == challenge->answers_.end()) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // The connection takes its own reference to the context, so it can finish its handshake even if
  // the answer is replaced or withdrawn once the lock is released.
  SSL_set_SSL_CTX(ssl, it->second.get());
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The handshake is the whole proof, so no data is exchanged after it. SSL_free leaves `fd` open,
// because SSL_set_fd does not hand over its ownership.
void TAlpnChallenge::Serve(int fd) const {
  SSL_CTX* ctx;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The pointer stays good after the lock is released: listening_ is not replaced once made, and
    // it is destroyed after the destructor has closed the listener.
    ctx = listening_.get();
  }
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (ssl == nullptr) return;
  SSL_set_fd(ssl, fd);
  // A shutdown message is sent only after a completed handshake; OpenSSL does not allow the call
  // after a failed one.
  if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace pelmar
