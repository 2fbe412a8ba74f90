// Mail authentication in the SMTP server. See authcheck.h.
#include "smtpd/authcheck.h"

#include <ctime>
#include <random>

#include "foundation/asciicase.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "mail/mail.h"
#include "mailauth/arc.h"
#include "mailauth/authdns.h"
#include "mailauth/authresults.h"
#include "mailauth/dkimverify.h"
#include "mailauth/dmarc.h"
#include "mailauth/spf.h"
#include "mime/address.h"
#include "store/tmp.h"

namespace pelmar {

namespace {

// Checks who a message really comes from, in two steps that share one object per session. At MAIL
// the SPF outcomes of the sender and the HELO name are worked out and stored, and a failing sender
// may be refused at once. At the end of the data those outcomes join the DKIM, ARC and DMARC
// results in one header field, and the DMARC disposition decides between refusing, marking and
// delivering. The second step does nothing unless the first ran for the same transaction, which
// `checked_` records.
std::string DomainOf(const std::string& address) {
  // The last @ counts, since a quoted local part may hold one too: a@b@c gives c. Without an @ the
  // domain is empty.
  const size_t at = address.rfind('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

// A HELO name SPF can be asked about: no address literal.
bool HeloDomain(const std::string& helo) {
  // A name without a dot, such as localhost, is turned down too.
  return !helo.empty() && helo[0] != '[' && helo.find('.') != std::string::npos;
}

// Collects the host of every mailbox in every From field, in order and with duplicates kept, so
// that CheckDmarc sees all of them and not just the first.
std::vector<std::string> FromDomains(const std::vector<TRawField>& fields) {
  std::vector<std::string> domains;
  for (const TRawField& field : fields) {
    if (!SameAscii(field.Name, "From")) continue;
    for (const TMailAddress& address : ParseAddressList(UnfoldedValue(field)))
      if (address.kind == TAddressKind::kMailbox && address.hasHost)
        domains.push_back(address.host);
  }
  return domains;
}

// Which of the pct= share a message is in.
int Sample() {
  // Each thread seeds a generator of its own once, so sessions on different threads share no state
  // and need no lock. Both bounds are included: 0 to 99.
  thread_local std::minstd_rand generator(std::random_device{}());
  return std::uniform_int_distribution<int>(0, 99)(generator);
}

// Turns what the domain's policy asks into what this server's options make of it: a quarantine
// with DmarcQuarantine set to kMark gives kMark. A disposition of kNone delivers.
TDmarcAction ActionFor(const TMailOption& option, TDmarcPolicy disposition) {
  switch (disposition) {
    case TDmarcPolicy::kReject:
      return option.DmarcReject;
    case TDmarcPolicy::kQuarantine:
      return option.DmarcQuarantine;
    case TDmarcPolicy::kNone:
      break;
  }
  return TDmarcAction::kDeliver;
}

class TMailAuthCheck : public TSessionCheck, public TDataCheck {
 public:
  explicit TMailAuthCheck(TMail& mail) : mail_(mail) {}

  TSessionVerdict Mail(const TSessionFacts& facts, const std::string& sender) override;
  // Clearing the flag is enough: the stored SPF outcomes are read only while it is set.
  void Reset() override { checked_ = false; }
  TDataOutcome Check(const TSessionFacts& facts, const std::string& sender,
                     const std::vector<std::string>& recipients,
                     TReceivedMessage& message) override;

 private:
  TMail& mail_;
  bool checked_ = false;  // the transaction's sender was checked
  TSpfOutcome mailFrom_;
  TSpfOutcome helo_;
  // Whether `helo_` holds an outcome of this transaction; otherwise it may be left from an earlier
  // one.
  bool heloChecked_ = false;
};

TSessionVerdict TMailAuthCheck::Mail(const TSessionFacts& facts, const std::string& sender) {
  // Cleared before the early returns, so that an exempt sender does not inherit the mark of the
  // transaction before it and get a header field.
  checked_ = false;
  if (facts.Trusted || !facts.AuthUser.empty()) return {};
  // Held for the checks: a reload may replace the service meanwhile (and
  // for a moment there is none).
  const std::shared_ptr<TDns> service = mail_.Dns();
  if (!service) return {};
  checked_ = true;
  TResolverDns dns(*service, CurrentThreadNumber());
  heloChecked_ = HeloDomain(facts.Helo);
  // The HELO name is checked as if postmaster at that name were the sender, as SPF lays down for
  // this identity.
  if (heloChecked_)
    helo_ = CheckSpf(dns, facts.PeerAddress, facts.Helo, "postmaster@" + facts.Helo, facts.Helo);
  if (sender.empty()) {
    // A null sender has no domain of its own, so the HELO outcome stands in. With SpfReject on, a
    // failing HELO name therefore refuses a bounce as well.
    mailFrom_ = heloChecked_ ? helo_ : TSpfOutcome{};
  } else {
    mailFrom_ = CheckSpf(dns, facts.PeerAddress, DomainOf(sender), sender, facts.Helo);
  }
  // Only a hard fail refuses. Softfail, neutral and the error results go on and show up in the
  // header field and in DMARC.
  if (mailFrom_.Result != TSpfResult::kFail || mail_.Option().SpfReject == 0) return {};
  TSessionVerdict refusal;
  refusal.Refused = true;
  refusal.Reply = "550 5.7.23 SPF validation failed";
  if (!mailFrom_.Explanation.empty()) refusal.Reply += ": " + mailFrom_.Explanation;
  mail_.Log().Writef(TOneLog::kNormal, "SMTP-SERVER SPF fail for %s from %s[%s]", sender.c_str(),
                     facts.PeerHost.c_str(), facts.PeerAddress.c_str());
  return refusal;
}

TDataOutcome TMailAuthCheck::Check(const TSessionFacts& facts, const std::string& sender,
                                   const std::vector<std::string>&, TReceivedMessage& message) {
  if (!checked_ || !message.Load()) return {};
  std::vector<std::string> results;
  if (!sender.empty())
    results.push_back(ResultEntry("spf", SpfResultName(mailFrom_.Result), mailFrom_.Problem,
                                  {{"smtp.mailfrom", sender}}));
  if (heloChecked_)
    results.push_back(ResultEntry("spf", SpfResultName(helo_.Result), helo_.Problem,
                                  {{"smtp.helo", facts.Helo}}));

  TDmarcInput dmarc;
  TDkimVerifier verifier(message.Header());
  // Fetched anew, since the data can end long after MAIL. It may be null here although `checked_`
  // is set, so each use below tests it.
  const std::shared_ptr<TDns> service = mail_.Dns();
  TArcStatus arc = TArcStatus::kNone;
  // Signatures that can't be checked for lack of a resolver are reported as a temporary error, not
  // as absent.
  if (verifier.HasSignatures() && !service) {
    results.push_back("dkim=temperror");
  } else if (verifier.HasSignatures()) {
    // The verifier must have been fed the whole body before Finish, which compares the signed
    // hashes. The body is read only when there are signatures.
    message.Body([&verifier](std::string_view piece) { verifier.Body(piece); });
    TResolverDns dns(*service, CurrentThreadNumber());
    const std::vector<TDkimResult> signatures = verifier.Finish(dns, std::time(nullptr));
    for (const TDkimResult& r : signatures) {
      // The start of the signature tells apart several by the same domain and selector; substr
      // gives all of it when it is shorter than 12 characters.
      results.push_back(ResultEntry("dkim", DkimStatusName(r.Status), r.Reason,
                                    {{"header.d", r.Domain},
                                     {"header.s", r.Selector},
                                     {"header.a", r.Algorithm},
                                     {"header.b", r.Signature.substr(0, 12)}}));
      // Only passing signatures count for DMARC; the others are merely reported.
      if (r.Status == TDkimStatus::kPass) dmarc.DkimPassDomains.push_back(r.Domain);
    }
    if (signatures.empty()) results.push_back("dkim=none");
    arc = ValidateArcChain(message.Fields(), verifier.ArcMessageResult(), dns);
  } else {
    results.push_back("dkim=none");
    // Seals without a message signature are a broken chain.
    if (service) {
      TResolverDns dns(*service, CurrentThreadNumber());
      arc = ValidateArcChain(message.Fields(), nullptr, dns);
    }
  }
  results.push_back(std::string("arc=") + ArcStatusName(arc));
  // The SPF identity is the sender's domain, or the HELO name for the null sender.
  dmarc.SpfDomain = sender.empty() ? (heloChecked_ ? facts.Helo : "") : DomainOf(sender);
  // Must follow the same choice as SpfDomain above: the result and the domain have to belong to
  // the same identity, or DMARC would align one name with the other's result.
  dmarc.Spf = sender.empty() ? (heloChecked_ ? helo_.Result : TSpfResult::kNone) : mailFrom_.Result;
  dmarc.FromDomains = FromDomains(message.Fields());
  TDmarcOutcome outcome;
  if (service) {
    TResolverDns dns(*service, CurrentThreadNumber());
    // The sample lets a policy with pct=30 apply to about 30 of 100 failing messages.
    outcome = CheckDmarc(dns, dmarc, Sample());
  } else {
    outcome.Result = TDmarcResult::kTempError;
  }
  results.push_back(DmarcResultEntry(outcome));
  const TDmarcAction action = ActionFor(mail_.Option(), outcome.Disposition);

  const std::string& servId = mail_.Option().ServerName;
  const std::vector<TRawField>& fields = message.Fields();
  // RemoveField only notes the index and leaves Fields() as it is, so the loop's indexes stay
  // right. Fields with another server's name are kept.
  for (size_t i = 0; i < fields.size(); ++i)
    if (SameAscii(fields[i].Name, "Authentication-Results") &&
        SameAscii(ServIdOf(fields[i]), servId))
      message.RemoveField(i);
  message.AddField(AuthResultsField(servId, results));

  std::string line;
  for (const std::string& r : results) line += (line.empty() ? "" : "; ") + r;
  mail_.Log().Writef(TOneLog::kNormal, "SMTP-SERVER Authentication-Results %s from %s[%s]",
                     line.c_str(), facts.PeerHost.c_str(), facts.PeerAddress.c_str());
  // Returns before Commit, so no rewritten copy is made of a message that is refused.
  if (action == TDmarcAction::kReject) {
    TDataOutcome refused;
    refused.Verdict = TDataVerdict::kReject;
    refused.Reply =
        "550 5.7.1 Refused by the DMARC policy of " + outcome.FromDomain + ": " + outcome.Reason;
    return refused;
  }
  // Added before Commit so that one rewrite carries both fields; being added last, the flag stands
  // on top.
  if (action == TDmarcAction::kMark) message.AddField("X-Spam-Flag: YES\r\n");
  if (!message.Commit(mail_.Tmp())) {
    TDataOutcome failed;
    failed.Verdict = TDataVerdict::kTempFail;
    // A 4xx reply leaves the message with the sending server, which tries again later.
    failed.Reply = "451 Local Error";
    return failed;
  }
  return {};
}

}  // namespace

void AddMailAuthChecks(TMail& mail, TSessionChecks& session, TDataChecks& data) {
  if (mail.Option().MailAuth == 0 || mail.Dns() == nullptr) return;
  // One object goes into both lists, because the data step reads the SPF outcomes the MAIL step
  // stored. Two objects would leave the second with `checked_` false.
  auto check = std::make_shared<TMailAuthCheck>(mail);
  session.Add(check);
  data.Add(check);
}

}  // namespace pelmar
