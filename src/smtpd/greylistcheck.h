// `TGreylistCheck`: greylisting (defence/greylist.h) as a check of an SMTP
// session, at each RCPT: a triplet tried for the first time is answered
// "451 4.7.1 <recipient>: Greylisted, try again in N seconds". Clients of
// AllowHosts, logged-in sessions, the submission ports and clients an
// allowlist of DnsBlocklists names are never greylisted.
//
//   AddGreylistCheck(mail, checks, lists): the check, when Greylisting is
//     on; `lists` (or null) tells of allowlisted clients.
#pragma once

#include <memory>
#include <string>

#include "smtpd/sessionchecks.h"

namespace pelmar {

class TListCheck;
class TMail;

class TGreylistCheck : public TSessionCheck {
 public:
  TGreylistCheck(TMail& mail, std::shared_ptr<TListCheck> lists)
      : mail_(mail), lists_(std::move(lists)) {}

  TSessionVerdict Mail(const TSessionFacts& facts, const std::string& sender) override;
  TSessionVerdict Rcpt(const TSessionFacts& facts, const std::string& recipient) override;

 private:
  TMail& mail_;
  std::shared_ptr<TListCheck> lists_;
  std::string sender_;
};

void AddGreylistCheck(TMail& mail, TSessionChecks& checks, std::shared_ptr<TListCheck> lists);

}  // namespace pelmar
