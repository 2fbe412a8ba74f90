// The checks of the SMTP dialogue: what the server asks of its peer while
// the envelope is given (sender policies, blocklists, filters that look at
// the envelope), one small interface that every such check implements.
//
//   TSessionFacts: what the session knows of its peer.
//   TSessionCheck::Connect: called before the greeting; a refusal is the
//     greeting (a 4xx one ends the session, a 5xx one leaves only QUIT).
//   TSessionCheck::Helo / Mail / Rcpt: called after the server itself took
//     the command; a refusal is answered with its reply instead of the
//     server's own acceptance (the command then counts as not given). A
//     reply of several lines joins them with CR LF. A verdict that
//     discards lets the command go on but the transaction's message is
//     taken and stored nowhere.
//     Reset: the transaction ended (delivered, refused, RSET).
//   TSessionChecks: the checks in the order added; the first refusal
//     answers, the rest are not asked. Discarding() holds from a discard
//     until the next Reset.
//   DefaultReply(temporary): the reply of a refusal that brought none.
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
  std::string PeerHost;  // its name when resolved, else empty
  std::string Helo;
  std::string AuthUser;  // empty without a login
  std::string AuthMechanism;
  bool Tls = false;
  std::string TlsText;      // protocol and cipher; empty in clear
  bool Trusted = false;     // a host of AllowHosts, or loopback
  bool Submission = false;  // the submission or SMTPS port
  std::string DaemonName;   // "smtp", "submission" or "smtps"
  std::string ServerName;
  std::string QueueId;  // names the open transaction to filters and in the log
};

struct TSessionVerdict {
  bool Refused = false;
  std::string Reply;
  bool Discard = false;

  static TSessionVerdict Refusal(std::string reply) { return {true, std::move(reply), false}; }
  // A reply of the 4xx kind: the peer is to try again later.
  bool Temporary() const { return !Reply.empty() && Reply[0] == '4'; }
};

std::string DefaultReply(bool temporary);

class TSessionCheck {
 public:
  virtual ~TSessionCheck() = default;
  virtual TSessionVerdict Connect(const TSessionFacts&) { return {}; }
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
  TSessionVerdict Connect(const TSessionFacts& facts);
  TSessionVerdict Helo(const TSessionFacts& facts);
  TSessionVerdict Mail(const TSessionFacts& facts, const std::string& sender);
  TSessionVerdict Rcpt(const TSessionFacts& facts, const std::string& recipient);
  void Reset();
  bool Discarding() const { return discarding_; }

 private:
  template <typename TAsk>
  TSessionVerdict FirstRefusal(TAsk ask);

  std::vector<std::shared_ptr<TSessionCheck>> checks_;
  bool discarding_ = false;
};

}  // namespace pelmar
