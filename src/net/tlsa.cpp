// TLSA matching: see tlsa.h.
#include "net/tlsa.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "foundation/format.h"

namespace pelmar {

namespace {

// Decides whether a server's certificate chain satisfies TLSA records. MatchTlsa decodes the
// chain, passes over records that Usable refuses, and compares the others with certificates
// through Matches, which encodes the selected part and digests it. A DANE-EE match settles the
// result at once, while a DANE-TA match must also pass VerifyFrom, an OpenSSL path check with the
// matched certificate as its one trust anchor. The deleters here free the OpenSSL objects on every
// return path.
struct TX509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct TStoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct TStoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees the stack alone, not the certificates in it: those stay owned by the chain, and freeing
// them here too would be a double free.
struct TStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using TX509 = std::unique_ptr<X509, TX509Free>;

// d2i_X509 moves the pointer it is given, hence the local `p`. The result is null when the bytes
// don't decode.
TX509 ReadDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return TX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// What the selector takes of a certificate, in DER.
std::vector<uint8_t> Selected(X509* cert, uint8_t selector) {
  unsigned char* out = nullptr;
  // With `out` null, OpenSSL allocates the buffer itself, so it has to be released with
  // OPENSSL_free. The public key form is the whole SubjectPublicKeyInfo, algorithm included, not
  // the bare key bits.
  const int n = selector == uint8_t(TTlsaSelector::kCertificate)
                    ? i2d_X509(cert, &out)
                    : i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &out);
  if (n <= 0) return {};
  std::vector<uint8_t> bytes(out, out + n);
  OPENSSL_free(out);
  return bytes;
}

std::vector<uint8_t> Digest(const std::vector<uint8_t>& data, uint8_t matching) {
  if (matching == uint8_t(TTlsaMatching::kExact)) return data;
  // Any value but exact and SHA-256 ends up as SHA-512, so the record must have passed Usable
  // first.
  const EVP_MD* md = matching == uint8_t(TTlsaMatching::kSha256) ? EVP_sha256() : EVP_sha512();
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, md, nullptr) != 1) return {};
  digest.resize(size);
  return digest;
}

bool Matches(const TTlsaRecord& record, X509* cert) {
  const std::vector<uint8_t> selected = Selected(cert, record.Selector);
  // Empty means the encoding failed. A failed digest is empty as well and can't equal Data, which
  // Usable requires to be non-empty.
  return !selected.empty() && Digest(selected, record.Matching) == record.Data;
}

std::string Named(const TTlsaRecord& record) {
  return Format("%s %u %u %u", record.Usage == uint8_t(TTlsaUsage::kDaneEe) ? "DANE-EE" : "DANE-TA",
                record.Usage, record.Selector, record.Matching);
}

// Whether `leaf` verifies from the trust anchor `anchor` (a certificate of
// the chain, maybe not self-signed) at `now` and carries one of `names`;
// "" when it does, else why not.
std::string VerifyFrom(X509* anchor, X509* leaf, const std::vector<TX509>& chain,
                       const std::vector<std::string>& names, time_t now) {
  std::unique_ptr<X509_STORE, TStoreFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, TStoreCtxFree> ctx(X509_STORE_CTX_new());
  std::unique_ptr<STACK_OF(X509), TStackFree> untrusted(sk_X509_new_null());
  // The store takes its own reference to the anchor, so the caller's pointer stays valid and owned
  // as before.
  if (!store || !ctx || !untrusted || X509_STORE_add_cert(store.get(), anchor) != 1)
    return "no verification context";
  // Starts at 1 because chain[0] is the leaf being verified. The others only help to build the
  // path and give no trust.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1)
    return "no verification context";
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Without PARTIAL_CHAIN, a path ending at an anchor that isn't self-signed would be refused.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_USE_CHECK_TIME);
  X509_VERIFY_PARAM_set_time(param, now);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  for (size_t i = 0; i < names.size(); ++i) {
    std::string name = names[i];
    // Certificates carry names without the root dot, so "mx.example.org." is compared as
    // "mx.example.org".
    if (!name.empty() && name.back() == '.') name.pop_back();
    // set1 replaces the list of hosts and add1 extends it; one matching name is enough.
    if (i == 0) X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    else X509_VERIFY_PARAM_add1_host(param, name.c_str(), name.size());
  }
  if (X509_verify_cert(ctx.get()) == 1) return "";
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

}  // namespace

std::optional<TTlsaRecord> ParseTlsa(const std::vector<uint8_t>& rdata) {
  // The bytes 3, 1, 1 and a 32-byte digest give usage 3, selector 1, matching 1 and 32 bytes of
  // Data. Exactly three bytes parse too, with empty Data that Usable then refuses.
  if (rdata.size() < 3) return std::nullopt;
  return TTlsaRecord{rdata[0], rdata[1], rdata[2], {rdata.begin() + 3, rdata.end()}};
}

bool Usable(const TTlsaRecord& record) {
  if (record.Usage != uint8_t(TTlsaUsage::kDaneTa) && record.Usage != uint8_t(TTlsaUsage::kDaneEe))
    return false;
  if (record.Selector > uint8_t(TTlsaSelector::kPublicKey)) return false;
  switch (TTlsaMatching(record.Matching)) {
    case TTlsaMatching::kExact:
      return !record.Data.empty();
    case TTlsaMatching::kSha256:
      return record.Data.size() == 32;
    case TTlsaMatching::kSha512:
      return record.Data.size() == 64;
  }
  return false;
}

TTlsaMatch MatchTlsa(const std::vector<TTlsaRecord>& records, const std::vector<std::string>& chain,
                     const std::vector<std::string>& names, time_t now) {
  std::vector<TX509> certs;
  for (const std::string& der : chain) {
    TX509 cert = ReadDer(der);
    // One certificate that doesn't decode refuses the whole chain, even if another would have
    // matched.
    if (!cert) return {false, "unreadable certificate"};
    certs.push_back(std::move(cert));
  }
  if (certs.empty()) return {false, "no certificate"};
  std::string why = "no TLSA record matches";
  for (const TTlsaRecord& record : records) {
    if (!Usable(record)) continue;
    if (record.Usage == uint8_t(TTlsaUsage::kDaneEe)) {
      if (Matches(record, certs[0].get())) return {true, Named(record)};
      continue;
    }
    // The server's own certificate is tried as an anchor too. A failed verification only updates
    // `why`, so later certificates and records still get their turn, and the last such failure is
    // the one reported.
    for (const TX509& anchor : certs) {
      if (!Matches(record, anchor.get())) continue;
      const std::string failed = VerifyFrom(anchor.get(), certs[0].get(), certs, names, now);
      if (failed.empty()) return {true, Named(record)};
      why = Named(record) + " matches, but " + failed;
    }
  }
  return {false, why};
}

}  // namespace pelmar
