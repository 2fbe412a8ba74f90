// The tls-alpn-01 challenge (RFC 8737).
//
//   TAlpnChallenge(port): answers on its own TLS listener of `port`, opened
//     with the first answer published and closed when they are withdrawn.
//     It takes only handshakes that offer the protocol "acme-tls/1" (and
//     refuses the rest) and presents, for the name the client asks for
//     (SNI), a self-signed certificate of a key of its own with that name
//     and the critical acmeIdentifier extension: the SHA-256 of the key
//     authorization. Nothing is sent or read after the handshake.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "acme/acmeclient.h"
#include "acme/challengelistener.h"

using SSL_CTX = struct ssl_ctx_st;
using SSL = struct ssl_st;

namespace pelmar {

class TAlpnChallenge : public TChallengeSolver {
 public:
  explicit TAlpnChallenge(int port) : port_(port) {}
  ~TAlpnChallenge() override;
  std::string Type() const override { return "tls-alpn-01"; }
  bool Publish(const std::string& name, const std::string& token,
               const std::string& keyAuthorization, std::string& error) override;
  void Withdraw() override;

 private:
  struct TContextFree {
    void operator()(SSL_CTX* ctx) const;
  };
  using TContext = std::unique_ptr<SSL_CTX, TContextFree>;

  void Serve(int fd) const;
  static int SelectName(SSL* ssl, int* alert, void* self);

  int port_;
  mutable std::mutex lock_;
  // Lower-case name -> the context that presents its certificate.
  std::map<std::string, TContext> answers_;
  TContext listening_;  // the context handshakes start with
  TChallengeListener listener_;
};

}  // namespace pelmar
