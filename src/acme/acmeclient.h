// One conversation with an ACME CA (RFC 8555): its directory, the account,
// and orders with their authorizations, challenges, finalisation and the
// download of the certificate; and the renewal information of RFC 9773.
//
//   TAcmeClient(http, accountKey, directoryUrl, wait): requests go through
//     `http`, signed with `accountKey`; `wait(seconds)` pauses between polls
//     and answers false once the client is to stop.
//   ReadDirectory(error): reads the directory (once; Open and RenewalWindow
//     read it when it was not).
//   Open(contacts, acceptTerms, error): finds or makes the account of the
//     key (a new one only with `acceptTerms`).
//   Order(names, replaces, solver, certificateKey, chain, error): orders a
//     certificate for `names` (replacing the certificate of renewal
//     identifier `replaces` where the CA takes that), proves each pending
//     name through `solver`, finalises with a request for `certificateKey`
//     and puts the PEM chain into `chain`.
//   RenewalWindow(renewalId, window, retryAfter, error): the CA's suggested
//     window for renewing the certificate and the seconds after which to
//     ask again. False when the CA offers no renewal information or the
//     request failed.
//
// Every failure comes back as false with a text for the log: the CA's
// problem document (type and detail) where it sent one. A nonce the CA
// refuses (badNonce) is retried with a fresh one; polls follow Retry-After
// within bounds.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace pelmar {

class TAcmeKey;
class THttpsClient;
struct THttpReply;

// Makes the answer of one challenge type available to the CA.
class TChallengeSolver {
 public:
  virtual ~TChallengeSolver() = default;
  // "http-01", "tls-alpn-01".
  virtual std::string Type() const = 0;
  // The answer for `name`: false, with `error`, when it can't be given.
  virtual bool Publish(const std::string& name, const std::string& token,
                       const std::string& keyAuthorization, std::string& error) = 0;
  // Every answer published is withdrawn.
  virtual void Withdraw() = 0;
};

struct TRenewalWindow {
  time_t Start = 0;
  time_t End = 0;
};

class TAcmeClient {
 public:
  using TWait = std::function<bool(long seconds)>;

  TAcmeClient(const THttpsClient& http, const TAcmeKey& accountKey, std::string directoryUrl,
              TWait wait);

  bool ReadDirectory(std::string& error);
  bool Open(const std::vector<std::string>& contacts, bool acceptTerms, std::string& error);
  bool Order(const std::vector<std::string>& names, const std::string& replaces,
             TChallengeSolver& solver, const TAcmeKey& certificateKey, std::string& chain,
             std::string& error);
  bool RenewalWindow(const std::string& renewalId, TRenewalWindow& window, long& retryAfter,
                     std::string& error);
  bool OffersRenewalInfo() const { return !renewalInfo_.empty(); }

 private:
  bool FreshNonce(std::string& error);
  // A signed POST; `payload` empty is POST-as-GET.
  bool Post(const std::string& url, const std::string& payload, THttpReply& reply,
            std::string& error);
  bool Authorize(const std::string& url, TChallengeSolver& solver, std::string& error);
  bool PollStatus(const std::string& url, const std::vector<std::string>& waiting,
                  THttpReply& reply, std::string& error);
  bool Finalize(const std::string& orderUrl, const std::string& finalizeUrl,
                const std::vector<std::string>& names, const TAcmeKey& certificateKey,
                std::string& certificateUrl, std::string& error);

  const THttpsClient& http_;
  const TAcmeKey& key_;
  std::string directoryUrl_;
  TWait wait_;
  std::string newNonce_, newAccount_, newOrder_, renewalInfo_;
  std::string nonce_;
  std::string kid_;
};

}  // namespace pelmar
