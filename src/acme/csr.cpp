// Certificate signing requests over OpenSSL.
#include "acme/csr.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "acme/acmekey.h"

namespace pelmar {

namespace {

constexpr size_t kCommonNameLength = 64;  // ub-common-name of RFC 5280

bool AddNames(X509_REQ* request, const std::vector<std::string>& names) {
  std::string alt;
  // Two names a.example and b.example give "DNS:a.example,DNS:b.example", the form OpenSSL's
  // extension parser reads.
  for (const std::string& name : names) alt += (alt.empty() ? "DNS:" : ",DNS:") + name;
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alt.c_str());
  if (extension == nullptr) return false;
  STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
  // The stack now owns the extension. The request keeps its own encoding of it, so freeing the
  // stack with its contents below is right whether or not adding worked.
  sk_X509_EXTENSION_push(extensions, extension);
  const bool added = X509_REQ_add_extensions(request, extensions) == 1;
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  return added;
}

}  // namespace

// Each step runs only if those before it succeeded, and all paths after the allocation reach the
// cleanup at the end, with `der` still empty on failure. Signing comes last because the signature
// covers the version, key, subject and extensions.
std::string MakeCsr(const TAcmeKey& key, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  X509_REQ* request = X509_REQ_new();
  std::string der;
  bool made = request != nullptr && X509_REQ_set_version(request, 0) == 1 &&
              X509_REQ_set_pubkey(request, key.Handle()) == 1 && AddNames(request, names);
  // A first name of 70 characters leaves the subject empty; it is still in subjectAltName.
  if (made && names[0].size() <= kCommonNameLength) {
    X509_NAME* subject = X509_REQ_get_subject_name(request);
    made = X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(names[0].c_str()), -1,
                                      -1, 0) == 1;
  }
  if (made && X509_REQ_sign(request, key.Handle(), EVP_sha256()) > 0) {
    unsigned char* out = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer itself, so it must be released with
    // OPENSSL_free.
    const int length = i2d_X509_REQ(request, &out);
    if (length > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(length));
    OPENSSL_free(out);
  }
  X509_REQ_free(request);
  // The error queue belongs to the thread; entries left here could be mistaken for the failure of
  // a later TLS call.
  ERR_clear_error();
  return der;
}

}  // namespace pelmar
