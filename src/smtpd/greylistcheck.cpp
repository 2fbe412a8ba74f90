// Greylisting as a check of an SMTP session.
#include "smtpd/greylistcheck.h"

#include "defence/greylist.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "mail/mail.h"
#include "smtpd/listchecks.h"

namespace pelmar {

// Turns the greylist's answer at RCPT into a refusal or a pass. MAIL only stores the sender, which
// RCPT later joins with the peer address and the recipient, so MAIL has to come first.
TSessionVerdict TGreylistCheck::Mail(const TSessionFacts&, const std::string& sender) {
  sender_ = sender;
  return {};
}

TSessionVerdict TGreylistCheck::Rcpt(const TSessionFacts& facts, const std::string& recipient) {
  TGreylist* greylist = mail_.Greylist();
  // An exempt client returns before Check, so the greylist is not asked about it. `lists_` may be
  // null, and then no allowlist can exempt the client.
  if (greylist == nullptr || facts.Trusted || facts.Submission || !facts.AuthUser.empty() ||
      (lists_ && lists_->Allowed()))
    return {};
  TGreylistAnswer answer = greylist->Check(facts.PeerAddress, sender_, recipient);
  if (answer.Verdict == TGreylistVerdict::kPass) return {};
  mail_.Log().Writef(TOneLog::kNormal, "SMTP-SERVER Greylisted (%s -> %s) from %s[%s]",
                     sender_.c_str(), recipient.c_str(), facts.PeerHost.c_str(),
                     facts.PeerAddress.c_str());
  return TSessionVerdict::Refusal(Format("451 4.7.1 %s: Greylisted, try again in %d seconds",
                                         recipient.c_str(), answer.SecondsLeft));
}

// `lists` may be null here, as AddListCheck returns when no list is set.
void AddGreylistCheck(TMail& mail, TSessionChecks& checks, std::shared_ptr<TListCheck> lists) {
  if (mail.Greylist() == nullptr) return;
  checks.Add(std::make_shared<TGreylistCheck>(mail, std::move(lists)));
}

}  // namespace pelmar
