// TLS contexts and sessions over OpenSSL 3, with a transport of our own on
// the non-blocking descriptor.
#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "foundation/asciicase.h"
#include "net/address.h"

namespace pelmar {

namespace {

// The descriptor travels as an integer inside the BIO's data pointer, where TTlsSession::Make puts
// it. The method table has no destroy callback, so freeing a session leaves the socket open for
// its owner to close.
int Descriptor(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// An interrupted call counts as a would-block too: the caller comes back after its wait instead of
// losing the connection.
bool Again(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The retry flag makes SSL_get_error answer WANT_WRITE instead of a failure, and clearing it first
// keeps an earlier call's flag from masking a real error. On such an error errno is left for
// Result to read.
int TransportWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = send(Descriptor(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && Again(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int TransportRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = recv(Descriptor(bio), data, static_cast<size_t>(length), 0);
  if (n < 0 && Again(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// OpenSSL flushes its write BIO during the handshake and gives up when that fails, so a flush must
// answer 1 although nothing is buffered here.
long TransportControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// BIO_read and BIO_write refuse a BIO that isn't marked initialized. The descriptor follows later,
// from Make.
int TransportCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The socket transport: OpenSSL's own one writes with write(), which raises
// SIGPIPE on a connection the peer has reset.
const BIO_METHOD* Transport() {
  // Built once, on first use, even when several threads arrive together, and never freed, since
  // live BIOs point to it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pelmar socket");
    BIO_meth_set_write(m, TransportWrite);
    BIO_meth_set_read(m, TransportRead);
    BIO_meth_set_ctrl(m, TransportControl);
    BIO_meth_set_create(m, TransportCreate);
    return m;
  }();
  return method;
}

// The oldest error of this thread's queue as text, and the queue emptied.
std::string OpenSslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Settings both kinds of context share.
void CommonSettings(SSL_CTX* ctx) {
  // The floor for both kinds of context; Make lowers it again for a single opportunistic session,
  // not for the context.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Most mail peers close without close_notify; that is an end of data.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Sends continue from where a would-block left them; idle sessions hold no buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
}

// What the listeners and STARTTLS offer: TLS 1.3, and for TLS 1.2 only
// ephemeral key exchange with an AEAD cipher, strongest first. The
// server's order decides, so a client that lists a weaker suite first
// still gets the stronger one.
constexpr char kServerCiphers[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
// TLS 1.3 suites have a setting of their own in OpenSSL; the cipher list above doesn't touch them.
constexpr char kServerSuites[] =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

// Opportunistic TLS towards an exchanger takes whatever it offers: the
// oldest protocol and suite still hides the message better than clear text,
// which is the alternative.
constexpr char kOpportunisticCiphers[] = "ALL:!eNULL:@SECLEVEL=0";

bool ServerSuites(SSL_CTX* ctx) {
  // PRIORITIZE_CHACHA is the one exception to the server's order: a client that lists
  // ChaCha20-Poly1305 first gets it, though AES-256 leads the list.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  return SSL_CTX_set_cipher_list(ctx, kServerCiphers) == 1 &&
         SSL_CTX_set_ciphersuites(ctx, kServerSuites) == 1;
}

bool IsIpAddress(const std::string& text) { return TAddress::Parse(text).has_value(); }

}  // namespace

std::unique_ptr<TTlsContext> TTlsContext::Server(const std::string& chainFile,
                                                 const std::string& keyFile, std::string& error) {
  // OpenSslError reports the oldest queued error, so leftovers of earlier work on this thread must
  // go first.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    error = OpenSslError("no TLS context");
    return nullptr;
  }
  // From here the context owns ctx, and each early return below frees it through the destructor.
  std::unique_ptr<TTlsContext> context(new TTlsContext(ctx, true));
  CommonSettings(ctx);
  if (!ServerSuites(ctx)) {
    error = OpenSslError("no cipher suite");
    return nullptr;
  }
  static const unsigned char kSessionContext[] = "pelmar";
  // Sessions are resumed only within this context name. The length leaves out the terminating NUL:
  // 6 bytes.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  if (SSL_CTX_use_certificate_chain_file(ctx, chainFile.c_str()) != 1) {
    error = "certificate " + chainFile + ": " + OpenSslError("unreadable");
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "key " + keyFile + ": " + OpenSslError("unreadable");
    return nullptr;
  }
  // A key can load and still not fit the certificate, for example when it is of another algorithm.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    error = "key " + keyFile + " does not belong to " + chainFile;
    ERR_clear_error();
    return nullptr;
  }
  return context;
}

std::unique_ptr<TTlsContext> TTlsContext::Client(const std::string& caFile, std::string& error) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    error = OpenSslError("no TLS context");
    return nullptr;
  }
  std::unique_ptr<TTlsContext> context(new TTlsContext(ctx, false));
  CommonSettings(ctx);
  SSL_CTX_set_default_verify_paths(ctx);
  if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    error = "CA file " + caFile + ": " + OpenSslError("unreadable");
    return nullptr;
  }
  // The result of loading the system's store is ignored, so whatever it queued is dropped here.
  ERR_clear_error();
  return context;
}

TTlsContext::~TTlsContext() { SSL_CTX_free(ctx_); }

// The caller gets a reference of its own, so a Replace right afterwards can't free the context
// while a session is being made from it.
std::shared_ptr<const TTlsContext> TServerTls::Current() const {
  std::lock_guard<std::mutex> guard(lock_);
  return current_;
}

void TServerTls::Replace(std::shared_ptr<const TTlsContext> context) {
  std::lock_guard<std::mutex> guard(lock_);
  current_ = std::move(context);
}

std::unique_ptr<TTlsSession> TTlsSession::Make(const TTlsContext& context, int fd,
                                               const TTlsPeer& peer) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context.Handle());
  if (ssl == nullptr) return nullptr;
  std::unique_ptr<TTlsSession> session(new TTlsSession(ssl));
  BIO* bio = BIO_new(Transport());
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // One BIO serves both directions, and the SSL takes over its single reference; SSL_free releases
  // it.
  SSL_set_bio(ssl, bio, bio);
  if (context.IsServer()) {
    SSL_set_accept_state(ssl);
    return session;
  }
  SSL_set_connect_state(ssl);
  if (!peer.HostName.empty()) {
    // The name is checked even when a failure is only logged, so that the
    // log can say whether it matched.
    if (IsIpAddress(peer.HostName)) {
      // SNI carries host names only, so an address is just matched against the certificate.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peer.HostName.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, peer.HostName.c_str());
      SSL_set1_host(ssl, peer.HostName.c_str());
    }
  }
  // With SSL_VERIFY_NONE a failed check doesn't stop the handshake, but its result is kept for
  // Verified and VerifyResult.
  SSL_set_verify(ssl, peer.Verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (!peer.Verify && (SSL_set_min_proto_version(ssl, TLS1_VERSION) != 1 ||
                       SSL_set_cipher_list(ssl, kOpportunisticCiphers) != 1))
    return nullptr;
  return session;
}

TTlsSession::~TTlsSession() { SSL_free(ssl_); }

// Must directly follow the failed call on the same thread: SSL_get_error also looks at the
// thread's error queue. That is why Handshake, Read and Write clear the queue and errno before
// they call OpenSSL.
TTlsSession::TIo TTlsSession::Result(int r) {
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      return TIo::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return TIo::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return TIo::kClosed;
    case SSL_ERROR_SYSCALL:
      // An errno of 0 means the system reported no error, so the queue's text or the fallback is
      // used.
      error_ = errno != 0 ? std::string(strerror(errno)) : OpenSslError("connection lost");
      ERR_clear_error();
      return TIo::kFailed;
    default:
      break;
  }
  // Adds the certificate's problem, such as "(certificate has expired)". In an opportunistic
  // session it may appear beside a failure it didn't cause.
  long verify = SSL_get_verify_result(ssl_);
  error_ = OpenSslError("TLS failure");
  if (verify != X509_V_OK)
    error_ += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  return TIo::kFailed;
}

// After kWantRead or kWantWrite the caller waits for the socket and calls again; the SSL resumes
// where it stopped.
TTlsSession::TIo TTlsSession::Handshake() {
  ERR_clear_error();
  errno = 0;
  int r = SSL_do_handshake(ssl_);
  return r == 1 ? TIo::kDone : Result(r);
}

TTlsSession::TIo TTlsSession::Read(char* to, int length, int& done) {
  ERR_clear_error();
  errno = 0;
  int r = SSL_read(ssl_, to, length);
  if (r > 0) {
    done = r;
    return TIo::kDone;
  }
  return Result(r);
}

// Bytes already decrypted no longer make the descriptor readable, so a poll alone could wait
// although data is there.
bool TTlsSession::Pending() const { return SSL_pending(ssl_) > 0; }

// With partial writes on, `done` may be less than `length`, and the caller sends the rest. After a
// want result the same bytes must be offered again, though the buffer may have moved.
TTlsSession::TIo TTlsSession::Write(const char* from, int length, int& done) {
  ERR_clear_error();
  errno = 0;
  int r = SSL_write(ssl_, from, length);
  if (r > 0) {
    done = r;
    return TIo::kDone;
  }
  return Result(r);
}

void TTlsSession::Shutdown() {
  // SSL_shutdown is an error before the handshake has finished.
  if (!SSL_is_init_finished(ssl_)) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

std::string TTlsSession::Description() const {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  std::string text = SSL_get_version(ssl_);
  if (cipher == nullptr) return text;
  text += ' ';
  text += SSL_CIPHER_get_name(cipher);
  text += " (" + std::to_string(SSL_CIPHER_get_bits(cipher, nullptr)) + " bits)";
  return text;
}

bool TTlsSession::Verified() const {
  X509* certificate = SSL_get0_peer_certificate(ssl_);
  // The verify result is also X509_V_OK when the peer sent no certificate, so its presence is
  // checked separately.
  return certificate != nullptr && SSL_get_verify_result(ssl_) == X509_V_OK;
}

std::string TTlsSession::VerifyResult() const {
  if (SSL_get0_peer_certificate(ssl_) == nullptr) return "no certificate";
  long verify = SSL_get_verify_result(ssl_);
  return verify == X509_V_OK ? "OK" : X509_verify_cert_error_string(verify);
}

std::vector<std::string> TTlsSession::PeerChain() const {
  std::vector<std::string> chain;
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl_);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    unsigned char* der = nullptr;
    // With a null `der`, i2d_X509 allocates the buffer, which is freed below once copied. A
    // certificate that can't be encoded is skipped.
    const int n = i2d_X509(sk_X509_value(sent, i), &der);
    if (n <= 0) continue;
    chain.emplace_back(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
  }
  return chain;
}

std::string TTlsSession::ErrorText() const { return error_; }

bool PlainLoginAllowed(const std::vector<std::string>& hosts, std::string_view name,
                       std::string_view address) {
  // An `address` that doesn't parse leaves `peer` empty; then only the text comparisons can allow
  // the login.
  const std::optional<TAddress> peer = TAddress::Parse(address);
  if (peer && peer->IsLoopback()) return true;
  // An empty list entry matches nothing, not even an empty name.
  auto same = [](std::string_view a, std::string_view b) { return !a.empty() && SameAscii(a, b); };
  for (const std::string& host : hosts) {
    if (same(host, name) || same(host, address)) return true;
    if (peer && TAddress::Parse(host) == peer) return true;  // another spelling of an address
  }
  return false;
}

}  // namespace pelmar
