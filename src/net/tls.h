// TLS over the sockets of the system (OpenSSL 3).
//
//   TTlsContext::Server(chain, key, error): the context of the TLS listeners
//     and STARTTLS, from a PEM certificate chain file and its private key
//     file. None, with `error` saying why, when either can't be read or they
//     don't belong together. It offers TLS 1.3 and, for TLS 1.2, only
//     ECDHE with AES-GCM or ChaCha20-Poly1305, in its own order.
//   TTlsContext::Client(caFile, error): the context of outgoing connections:
//     the system's CA store, and `caFile` (PEM) beside it when not empty.
//     None with `error` when the extra file can't be read.
//   TTlsSession: the TLS state of one connection (made by TSocket::StartTls,
//     which does the handshake with the socket's waits and time-out). Reads
//     and writes pass plain bytes and report what they wait for; the socket
//     turns that into its own results. Description() names the protocol and
//     cipher for log lines and the Received line, Verified() tells whether
//     the peer's certificate passed (clients; with the host name when one
//     was given).
//
//   TServerTls: the server context of the moment, which the listeners hand
//     to each new session. Current() gives it (none while no certificate is
//     set up); Replace(context) gives new sessions another one from then on
//     (a renewed certificate), while the sessions begun go on with theirs:
//     OpenSSL keeps each connection's context for as long as it lasts.
//
//   PlainLoginAllowed(hosts, name, address): whether a client may send its
//     credentials without TLS to this server: one on a loopback address, or
//     one whose name or address the list names (any letter case). Anywhere
//     else a server that offers no TLS may be one whose offer a middlebox
//     removed.
//
// The transport goes through send(MSG_NOSIGNAL)/recv on the descriptor, so
// a peer that closed never raises SIGPIPE.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

using SSL_CTX = struct ssl_ctx_st;
using SSL = struct ssl_st;

namespace pelmar {

class TTlsContext {
 public:
  static std::unique_ptr<TTlsContext> Server(const std::string& chainFile,
                                             const std::string& keyFile, std::string& error);
  static std::unique_ptr<TTlsContext> Client(const std::string& caFile, std::string& error);

  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  bool IsServer() const { return server_; }
  SSL_CTX* Handle() const { return ctx_; }

 private:
  TTlsContext(SSL_CTX* ctx, bool server) : ctx_(ctx), server_(server) {}

  SSL_CTX* ctx_;
  bool server_;
};

class TServerTls {
 public:
  std::shared_ptr<const TTlsContext> Current() const;
  void Replace(std::shared_ptr<const TTlsContext> context);

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const TTlsContext> current_;
};

// How a client checks the server's certificate.
struct TTlsPeer {
  std::string HostName;  // sent as SNI and, with Verify, matched; may be empty
  // A certificate that fails ends the handshake. Without, the session is
  // opportunistic and also takes protocols and suites down to TLS 1.0.
  bool Verify = false;
};

class TTlsSession {
 public:
  enum class TIo { kDone, kWantRead, kWantWrite, kClosed, kFailed };

  // A session on descriptor `fd`; none when OpenSSL can't make one.
  static std::unique_ptr<TTlsSession> Make(const TTlsContext& context, int fd,
                                           const TTlsPeer& peer);
  ~TTlsSession();
  TTlsSession(const TTlsSession&) = delete;
  TTlsSession& operator=(const TTlsSession&) = delete;

  TIo Handshake();
  // `done` gets the bytes passed when the result is kDone (never 0 then).
  TIo Read(char* to, int length, int& done);
  TIo Write(const char* from, int length, int& done);
  // Decrypted bytes wait to be read.
  bool Pending() const;
  // Sends close_notify without waiting for the peer's.
  void Shutdown();

  // "TLSv1.3 TLS_AES_256_GCM_SHA384 (256 bits)"
  std::string Description() const;
  bool Verified() const;
  // "OK", or why the peer's certificate did not pass.
  std::string VerifyResult() const;
  // The certificates the peer sent (DER), its own first (clients).
  std::vector<std::string> PeerChain() const;
  // Why the handshake or the certificate check failed, for a log line.
  std::string ErrorText() const;

 private:
  explicit TTlsSession(SSL* ssl) : ssl_(ssl) {}
  TIo Result(int r);

  SSL* ssl_;
  std::string error_;
};

bool PlainLoginAllowed(const std::vector<std::string>& hosts, std::string_view name,
                       std::string_view address);

}  // namespace pelmar
