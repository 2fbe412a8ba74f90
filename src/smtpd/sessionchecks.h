// The checks of the SMTP dialogue: what the server asks of its peer while
// the envelope is given (sender policies, blocklists, filters that look at
// the envelope), one small interface that every such check implements.
//
//   TSessionFacts: what the session knows of its peer.
//   TSessionCheck::Helo / Mail / Rcpt: called after the server itself took
//     the command; a refusal is answered with its reply instead of the
//     server's own acceptance (the command then counts as not given).
//     Reset: the transaction ended (delivered, refused, RSET).
//   TSessionChecks: the checks in the order added; the first refusal
//     answers, the rest are not asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/address.h"

namespace pelmar {

struct TSessionFacts {
  std::string PeerAddress;  // address text
  TAddress PeerIp;
  std::string PeerHost;     // its name when resolved, else empty
  std::string Helo;
  std::string AuthUser;  // empty without a login
  bool Tls = false;
  bool Trusted = false;  // a host of AllowHosts
};

struct TSessionVerdict {
  bool Refused = false;
  std::string Reply;
};

class TSessionCheck {
 public:
  virtual ~TSessionCheck() = default;
  virtual TSessionVerdict Helo(const TSessionFacts&) { return {}; }
  virtual TSessionVerdict Mail(const TSessionFacts&, const std::string& /*sender*/) { return {}; }
  virtual TSessionVerdict Rcpt(const TSessionFacts&, const std::string& /*recipient*/) {
    return {};
  }
  virtual void Reset() {}
};

class TSessionChecks {
 public:
  void Add(std::shared_ptr<TSessionCheck> check) { checks_.push_back(std::move(check)); }
  TSessionVerdict Helo(const TSessionFacts& facts);
  TSessionVerdict Mail(const TSessionFacts& facts, const std::string& sender);
  TSessionVerdict Rcpt(const TSessionFacts& facts, const std::string& recipient);
  void Reset();

 private:
  std::vector<std::shared_ptr<TSessionCheck>> checks_;
};

}  // namespace pelmar
