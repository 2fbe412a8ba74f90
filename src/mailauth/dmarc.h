// DMARC: whether the domain of a message's From field vouches for it, by
// an SPF pass or a DKIM signature of an aligned domain, and what its owner
// asks receivers to do with mail that fails ("_dmarc." TXT records).
//
//   ParseDmarcRecord(text, out): a "v=DMARC1" record: p= (or none when it
//     is missing or unknown and the record names a report address rua=,
//     as the protocol asks; no record otherwise), sp=, adkim=, aspf=,
//     pct=; other tags and unusable optional values are passed over.
//   CheckDmarc(dns, input, sample): the evaluation for each distinct From
//     domain (at most kMaxFromDomains), the strictest outcome counting.
//     The record is looked up at the From domain, then at its
//     organisational domain, where sp= applies (falling back to p=).
//     `sample` (0..99, drawn at random by the caller) picks whether a
//     failing message is in the pct= share the policy applies to; one that
//     is not gets the next milder disposition (reject -> quarantine ->
//     none).
//   DmarcResultEntry(outcome): its Authentication-Results entry
//     ("dmarc=fail (p=reject dis=reject) header.from=example.com").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mailauth/authdns.h"
#include "mailauth/spf.h"

namespace pelmar {

enum class TDmarcPolicy { kNone, kQuarantine, kReject };
enum class TDmarcResult { kNone, kPass, kFail, kTempError, kPermError };

struct TDmarcRecord {
  TDmarcPolicy Policy = TDmarcPolicy::kNone;
  TDmarcPolicy SubdomainPolicy = TDmarcPolicy::kNone;
  bool HasSubdomainPolicy = false;
  bool StrictDkim = false;
  bool StrictSpf = false;
  int Percent = 100;
};

bool ParseDmarcRecord(std::string_view text, TDmarcRecord& out);

struct TDmarcInput {
  std::vector<std::string> FromDomains;  // of every From field, as written
  // The SPF identity: the MAIL FROM domain, or the HELO name for the null sender.
  std::string SpfDomain;
  TSpfResult Spf = TSpfResult::kNone;
  std::vector<std::string> DkimPassDomains;  // d= of each signature that passed
};

struct TDmarcOutcome {
  TDmarcResult Result = TDmarcResult::kNone;
  std::string FromDomain;
  TDmarcPolicy Policy = TDmarcPolicy::kNone;       // what the record asks (p= or sp=)
  TDmarcPolicy Disposition = TDmarcPolicy::kNone;  // what applies to this message
  std::string Reason;                              // why it is not a pass
};

constexpr size_t kMaxFromDomains = 5;

TDmarcOutcome CheckDmarc(TAuthDns& dns, const TDmarcInput& input, int sample);
const char* DmarcResultName(TDmarcResult result);
const char* DmarcPolicyName(TDmarcPolicy policy);
std::string DmarcResultEntry(const TDmarcOutcome& outcome);

}  // namespace pelmar
