// `TListCheck`: the DNS lists of the settings as a check of an SMTP
// session: the client's address against DnsBlocklists at the connection
// (on the SMTP port only: the submission ports are for users who log in),
// the sender's domain against DnsDomainBlocklists at MAIL FROM (not for a
// logged-in sender). A client of AllowHosts or loopback is never asked
// about. A sum of weights of DnsBlocklistThreshold refuses with 554 and
// the text the list gives for the listing; an allowlist's listing is kept
// (Allowed) so that greylisting lets the client pass.
//
//   AddListCheck(mail, checks): the check, when any list is set; the
//     check it added (or null), for the greylisting to ask.
#pragma once

#include <memory>
#include <string>

#include "defence/dnslists.h"
#include "smtpd/sessionchecks.h"

namespace pelmar {

class TMail;

class TListCheck : public TSessionCheck {
 public:
  explicit TListCheck(TMail& mail);

  TSessionVerdict Connect(const TSessionFacts& facts) override;
  TSessionVerdict Mail(const TSessionFacts& facts, const std::string& sender) override;
  bool Allowed() const { return allowed_; }

 private:
  void Log(const std::string& line) const;

  TMail& mail_;
  TDnsListCheck addresses_;
  TDnsListCheck domains_;
  bool allowed_ = false;
};

std::shared_ptr<TListCheck> AddListCheck(TMail& mail, TSessionChecks& checks);

}  // namespace pelmar
