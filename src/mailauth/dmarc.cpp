// DMARC policy discovery and evaluation. See dmarc.h.
#include "mailauth/dmarc.h"

#include <algorithm>
#include <cctype>

#include "foundation/asciicase.h"
#include "mailauth/dkimkeys.h"
#include "mailauth/orgdomain.h"
#include "mailauth/taglist.h"

namespace pelmar {

namespace {

// Brings names and tag values to one spelling before they are compared: small ASCII letters and at
// most one final dot dropped, so "Example.COM." becomes "example.com". Empty text stays empty.
std::string Lower(std::string_view text) {
  std::string out = AsciiLower(text);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// False for a missing tag and for an unknown word alike, with `out` left as it was;
// ParseDmarcRecord tells the two cases apart by looking at the pointer itself.
bool ParsePolicy(const std::string* value, TDmarcPolicy& out) {
  if (value == nullptr) return false;
  const std::string name = Lower(*value);
  if (name == "none") out = TDmarcPolicy::kNone;
  else if (name == "quarantine") out = TDmarcPolicy::kQuarantine;
  else if (name == "reject") out = TDmarcPolicy::kReject;
  else return false;
  return true;
}

bool Strict(const std::string* value) { return value != nullptr && Lower(*value) == "s"; }

// Anything but one to three digits worth at most 100 counts as 100, the full share: "25" gives 25,
// while "250" and "5%" give 100. The length check keeps `n` at 999 or less.
int Percent(const std::string* value) {
  if (value == nullptr || value->empty() || value->size() > 3) return 100;
  int n = 0;
  for (char c : *value) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 100;
    n = n * 10 + (c - '0');
  }
  return n <= 100 ? n : 100;
}

// A record of this version begins with "v=DMARC1" (blanks allowed around "=").
bool StartsWithVersion(std::string_view text) {
  return WithoutBlanks(text.substr(0, text.find(';'))) == "v=DMARC1";
}

enum class TDiscovery { kFound, kNone, kTempError };

// The record of `domain` itself: one "v=DMARC1" TXT record at its _dmarc
// name. `stop` is set when policy discovery ends here without a policy
// (several records, or one that is no usable policy).
TDiscovery LookUp(TAuthDns& dns, const std::string& domain, TDmarcRecord& out, bool& stop) {
  const TAuthDnsAnswer answer = dns.Ask("_dmarc." + domain, TAuthDns::TType::kTxt);
  // CheckOne goes on to the organisational domain only after kNone, so a temporary failure here
  // ends discovery although `stop` stays false.
  if (answer.Status == TAuthDnsStatus::kTempFail) return TDiscovery::kTempError;
  std::vector<const std::string*> records;
  for (const std::string& record : answer.Records)
    if (StartsWithVersion(record)) records.push_back(&record);
  if (records.empty()) return TDiscovery::kNone;
  // Set before the record is parsed, because a domain that publishes a record of its own, even an
  // unusable one, must not be judged by its organisational domain's record.
  stop = true;
  if (records.size() > 1 || !ParseDmarcRecord(*records[0], out)) return TDiscovery::kNone;
  return TDiscovery::kFound;
}

TDmarcPolicy Milder(TDmarcPolicy policy) {
  return policy == TDmarcPolicy::kReject ? TDmarcPolicy::kQuarantine : TDmarcPolicy::kNone;
}

bool AnyAligned(const std::vector<std::string>& domains, const std::string& from, bool strict) {
  return std::any_of(domains.begin(), domains.end(),
                     [&](const std::string& d) { return AlignedDomains(d, from, strict); });
}

TDmarcOutcome CheckOne(TAuthDns& dns, const TDmarcInput& input, const std::string& from,
                       int sample) {
  TDmarcOutcome out;
  out.FromDomain = from;
  TDmarcRecord record;
  bool stop = false;
  bool subdomain = false;
  TDiscovery found = LookUp(dns, from, record, stop);
  const std::string organization = OrganizationalDomain(from);
  // The second lookup needs a clean miss at the From domain. When that domain is its own
  // organisational domain, the same name would only be asked again.
  if (found == TDiscovery::kNone && !stop && organization != from) {
    found = LookUp(dns, organization, record, stop);
    subdomain = true;
  }
  if (found == TDiscovery::kTempError) {
    out.Result = TDmarcResult::kTempError;
    out.Reason = "the DMARC record could not be looked up";
    return out;
  }
  if (found == TDiscovery::kNone) return out;
  // sp= counts only when the record came from the organisational domain; a record found at the
  // From domain itself applies its p= even if it has an sp=.
  out.Policy = subdomain && record.HasSubdomainPolicy ? record.SubdomainPolicy : record.Policy;
  const bool spf =
      input.Spf == TSpfResult::kPass && AlignedDomains(input.SpfDomain, from, record.StrictSpf);
  // One aligned identity is enough. On a pass Policy still reports what the record asks, while
  // Disposition keeps its default kNone.
  if (spf || AnyAligned(input.DkimPassDomains, from, record.StrictDkim)) {
    out.Result = TDmarcResult::kPass;
    return out;
  }
  out.Result = TDmarcResult::kFail;
  out.Reason = "no SPF pass or DKIM signature aligned with " + from;
  // With pct=25, samples 0 to 24 get the full policy and 25 to 99 the milder one. With pct=100 the
  // comparison holds for every sample in 0..99, with pct=0 for none of them.
  out.Disposition = sample < record.Percent ? out.Policy : Milder(out.Policy);
  return out;
}

// The order in which outcomes count: what applies the most, then a
// failure before what could not be decided.
int Weight(const TDmarcOutcome& outcome) {
  // Indexed by the numeric value of TDmarcResult, so the entries must follow the order of its
  // enumerators. The highest rank, 4, stays below the factor 10, so the disposition decides first:
  // a fail under reject weighs 24, under quarantine 14, a temperror 3 and a pass 1.
  static constexpr int kResult[] = {0, 1, 4, 3, 2};  // none, pass, fail, temperror, permerror
  return static_cast<int>(outcome.Disposition) * 10 + kResult[static_cast<int>(outcome.Result)];
}

}  // namespace

bool ParseDmarcRecord(std::string_view text, TDmarcRecord& out) {
  TTagList tags;
  if (!ParseTagList(text, tags) || tags.empty() || tags[0].first != "v" ||
      tags[0].second != "DMARC1")
    return false;
  // Starts from the defaults, so nothing of an earlier record in `out` survives; from here on
  // `out` is changed even when the result is false.
  out = TDmarcRecord{};
  const bool policy = ParsePolicy(TagValue(tags, "p"), out.Policy);
  const std::string* sp = TagValue(tags, "sp");
  out.HasSubdomainPolicy = ParsePolicy(sp, out.SubdomainPolicy);
  // An sp= that is present but unknown spoils the record just as a bad p= does; a missing sp= is
  // fine and leaves HasSubdomainPolicy false.
  if (!policy || (sp != nullptr && !out.HasSubdomainPolicy)) {
    // A policy that can't be read still counts as p=none when reports are asked for.
    const std::string* rua = TagValue(tags, "rua");
    if (rua == nullptr || Lower(*rua).find("mailto:") == std::string::npos) return false;
    // Drops whichever of p= and sp= was readable, so "p=reject; sp=foo" with a mailto: report
    // address ends as p=none without a subdomain policy.
    out = TDmarcRecord{};
  }
  out.StrictDkim = Strict(TagValue(tags, "adkim"));
  out.StrictSpf = Strict(TagValue(tags, "aspf"));
  out.Percent = Percent(TagValue(tags, "pct"));
  return true;
}

TDmarcOutcome CheckDmarc(TAuthDns& dns, const TDmarcInput& input, int sample) {
  std::vector<std::string> domains;
  for (const std::string& domain : input.FromDomains) {
    std::string name = Lower(domain);
    // Names are compared after Lower, so "Example.com" and "example.com." cost one evaluation
    // between them.
    if (ValidDkimName(name) && std::find(domains.begin(), domains.end(), name) == domains.end())
      domains.push_back(std::move(name));
  }
  if (domains.empty()) {
    TDmarcOutcome none;
    none.Result = TDmarcResult::kPermError;
    none.Reason = "no From address with a domain";
    return none;
  }
  if (domains.size() > kMaxFromDomains) domains.resize(kMaxFromDomains);
  TDmarcOutcome worst;
  for (size_t i = 0; i < domains.size(); ++i) {
    TDmarcOutcome outcome = CheckOne(dns, input, domains[i], sample);
    // The first outcome is taken whatever it weighs: an outcome without a record weighs 0, the
    // same as the empty `worst`, and would otherwise lose its FromDomain. On equal weight the
    // earlier domain stays.
    if (i == 0 || Weight(outcome) > Weight(worst)) worst = std::move(outcome);
  }
  return worst;
}

const char* DmarcResultName(TDmarcResult result) {
  switch (result) {
    case TDmarcResult::kNone:
      return "none";
    case TDmarcResult::kPass:
      return "pass";
    case TDmarcResult::kFail:
      return "fail";
    case TDmarcResult::kTempError:
      return "temperror";
    case TDmarcResult::kPermError:
      return "permerror";
  }
  return "none";
}

const char* DmarcPolicyName(TDmarcPolicy policy) {
  switch (policy) {
    case TDmarcPolicy::kNone:
      return "none";
    case TDmarcPolicy::kQuarantine:
      return "quarantine";
    case TDmarcPolicy::kReject:
      return "reject";
  }
  return "none";
}

std::string DmarcResultEntry(const TDmarcOutcome& outcome) {
  std::string entry = std::string("dmarc=") + DmarcResultName(outcome.Result);
  if (outcome.Result == TDmarcResult::kPass)
    entry += std::string(" (p=") + DmarcPolicyName(outcome.Policy) + ")";
  if (outcome.Result == TDmarcResult::kFail)
    entry += std::string(" (p=") + DmarcPolicyName(outcome.Policy) +
             " dis=" + DmarcPolicyName(outcome.Disposition) + ")";
  if (!outcome.FromDomain.empty()) entry += " header.from=" + outcome.FromDomain;
  return entry;
}

}  // namespace pelmar
