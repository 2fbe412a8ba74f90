// The http-01 challenge (RFC 8555 section 8.3).
//
//   THttpChallenge(port): answers on its own listener of `port`, opened
//     with the first answer published and closed when they are withdrawn.
//     It reads one request of at most 4 KiB and answers only
//     "GET /.well-known/acme-challenge/TOKEN" of a published token (the key
//     authorization, text/plain); anything else gets 404, and the
//     connection is closed.
//   TWebrootChallenge(folder): writes each answer into
//     folder/.well-known/acme-challenge/TOKEN for the web server that
//     serves the folder, and removes the files when they are withdrawn.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "acme/acmeclient.h"
#include "acme/challengelistener.h"

namespace pelmar {

class THttpChallenge : public TChallengeSolver {
 public:
  explicit THttpChallenge(int port) : port_(port) {}
  std::string Type() const override { return "http-01"; }
  bool Publish(const std::string& name, const std::string& token,
               const std::string& keyAuthorization, std::string& error) override;
  void Withdraw() override;

  // The reply to one request head (exposed for tests).
  std::string Reply(const std::string& request) const;

 private:
  void Serve(int fd) const;

  int port_;
  mutable std::mutex lock_;
  std::map<std::string, std::string> answers_;  // token -> key authorization
  TChallengeListener listener_;
};

class TWebrootChallenge : public TChallengeSolver {
 public:
  explicit TWebrootChallenge(std::string folder) : folder_(std::move(folder)) {}
  ~TWebrootChallenge() override { Withdraw(); }
  std::string Type() const override { return "http-01"; }
  bool Publish(const std::string& name, const std::string& token,
               const std::string& keyAuthorization, std::string& error) override;
  void Withdraw() override;

 private:
  std::string folder_;
  std::vector<std::string> written_;
};

}  // namespace pelmar
