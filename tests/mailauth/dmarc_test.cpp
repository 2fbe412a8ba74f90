// DMARC: organisational domains from the system's Public Suffix List,
// alignment, records, and the evaluation against a table of records.
#include <gtest/gtest.h>

#include <map>

#include "mailauth/dmarc.h"
#include "mailauth/orgdomain.h"

namespace pelmar {
namespace {

// The result is the public suffix plus one label, in lower case and without a final dot. The rule
// *.kawasaki.jp makes bar.kawasaki.jp a suffix, so foo is the label added; the exception for
// city.kawasaki.jp makes that name a domain of its own. Under an unlisted top-level domain the
// last label counts as the suffix, which the .test names further down depend on.
TEST(OrgDomain, ByThePublicSuffixList) {
  const struct {
    const char* domain;
    const char* organization;
  } cases[] = {
      {"example.com", "example.com"},
      {"Mail.Example.COM", "example.com"},
      {"a.b.example.com.", "example.com"},
      {"mail.example.co.uk", "example.co.uk"},
      {"co.uk", "co.uk"},                              // a public suffix is its own
      {"foo.bar.kawasaki.jp", "foo.bar.kawasaki.jp"},  // *.kawasaki.jp
      {"www.city.kawasaki.jp", "city.kawasaki.jp"},    // !city.kawasaki.jp
      {"a.b.office.test", "office.test"},              // an unlisted top-level domain
  };
  for (const auto& c : cases) EXPECT_EQ(OrganizationalDomain(c.domain), c.organization) << c.domain;
}

// Strict alignment wants the same name in any letter case; relaxed alignment wants the same
// organisational domain. Two sibling subdomains therefore align, while "notexample.com" does not,
// though it ends in the same letters as "example.com". An empty name aligns with nothing.
TEST(OrgDomain, Alignment) {
  const struct {
    const char* a;
    const char* b;
    bool strict;
    bool aligned;
  } cases[] = {
      {"example.com", "example.com", true, true},
      {"EXAMPLE.com", "example.COM", true, true},
      {"mail.example.com", "example.com", true, false},
      {"mail.example.com", "example.com", false, true},
      {"a.example.com", "b.example.com", false, true},
      {"example.co.uk", "other.co.uk", false, false},
      {"example.com", "example.net", false, false},
      {"example.com", "notexample.com", false, false},
      {"", "example.com", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AlignedDomains(c.a, c.b, c.strict), c.aligned)
        << c.a << " " << c.b << (c.strict ? " strict" : " relaxed");
}

// One record object is used for all the parses, so each successful parse must also reset what the
// text doesn't set: after pct=20, sp= and adkim=s, the second record has to come back with 100, no
// subdomain policy and relaxed DKIM. Unusable pct= and adkim= values fall back to these defaults.
TEST(Dmarc, Records) {
  TDmarcRecord r;
  ASSERT_TRUE(ParseDmarcRecord("v=DMARC1; p=reject; sp=quarantine; adkim=s; aspf=r; pct=20", r));
  EXPECT_EQ(r.Policy, TDmarcPolicy::kReject);
  EXPECT_TRUE(r.HasSubdomainPolicy);
  EXPECT_EQ(r.SubdomainPolicy, TDmarcPolicy::kQuarantine);
  EXPECT_TRUE(r.StrictDkim);
  EXPECT_FALSE(r.StrictSpf);
  EXPECT_EQ(r.Percent, 20);
  ASSERT_TRUE(ParseDmarcRecord("v=DMARC1;p=Quarantine;pct=x;adkim=q;", r));
  EXPECT_EQ(r.Policy, TDmarcPolicy::kQuarantine);
  EXPECT_FALSE(r.HasSubdomainPolicy);
  EXPECT_EQ(r.Percent, 100);
  EXPECT_FALSE(r.StrictDkim);
  // Without a usable p= a record that asks for reports counts as p=none.
  ASSERT_TRUE(ParseDmarcRecord("v=DMARC1; p=block; rua=mailto:d@example.com", r));
  EXPECT_EQ(r.Policy, TDmarcPolicy::kNone);
  // The version must come first and in capitals, although the policy word may be in any case. A
  // repeated tag or an unknown sp= value refuses the record, even beside a good p=.
  for (const char* bad :
       {"v=DMARC1; p=block", "v=DMARC1", "p=reject; v=DMARC1", "v=dmarc1; p=reject",
        "v=DMARC1; p=reject; p=none", "v=DMARC1; p=reject; sp=all"})
    EXPECT_FALSE(ParseDmarcRecord(bad, r)) << bad;
}

// Answers from a table without looking at the record type. Names not in it get kNoName, except one
// that stands for a failed lookup, so that a domain without a record can be told from one whose
// policy could not be learned.
class TPolicyDns : public TAuthDns {
 public:
  std::map<std::string, std::vector<std::string>> Txt;
  std::vector<std::string> Asked;
  TAuthDnsAnswer Ask(const std::string& name, TType) override {
    Asked.push_back(name);
    TAuthDnsAnswer out;
    out.Status = TAuthDnsStatus::kNoName;
    if (name == "_dmarc.down.test") out.Status = TAuthDnsStatus::kTempFail;
    auto it = Txt.find(name);
    if (it != Txt.end()) {
      out.Status = TAuthDnsStatus::kFound;
      out.Records = it->second;
    }
    return out;
  }
};

TEST(Dmarc, Evaluation) {
  TPolicyDns dns;
  // The SPF text beside the first DMARC record must be passed over, not counted as a second
  // record. Two real DMARC records, as for twice.test, count as none. The record of sub.twice.test
  // is found at its own name, so the unusable pair above it plays no part.
  dns.Txt = {
      {"_dmarc.bank.test", {"v=spf1 -all", "v=DMARC1; p=reject"}},
      {"_dmarc.shop.test", {"v=DMARC1; p=quarantine; pct=0"}},
      {"_dmarc.org.test", {"v=DMARC1; p=none; sp=reject; adkim=s"}},
      {"_dmarc.strict.test", {"v=DMARC1; p=reject; aspf=s; adkim=s"}},
      {"_dmarc.twice.test", {"v=DMARC1; p=reject", "v=DMARC1; p=none"}},
      {"_dmarc.sub.twice.test", {"v=DMARC1; p=none"}},
  };
  using R = TDmarcResult;
  using P = TDmarcPolicy;
  const TSpfResult pass = TSpfResult::kPass, fail = TSpfResult::kFail;
  // The policy is the one published for the From domain, with sp= taking the place of p= when the
  // record was found at the organisational domain: mail.org.test gets reject where org.test gets
  // none. The disposition is what is left to do with the message, so a pass gives kNone even under
  // p=reject.
  const struct {
    const char* label;
    std::vector<std::string> from;
    std::string spfDomain;
    TSpfResult spf;
    std::vector<std::string> dkim;
    // Compared with pct=: the policy applies in full when the sample is below it. With pct=0 even
    // sample 0 is not, so quarantine softens to none; with the default of 100, sample 99 still
    // gets the full reject.
    int sample;
    R result;
    P policy;
    P disposition;
  } cases[] = {
      {"SPF of the same domain",
       {"bank.test"},
       "bank.test",
       pass,
       {},
       0,
       R::kPass,
       P::kReject,
       P::kNone},
      {"SPF of a subdomain, relaxed",
       {"Bank.Test"},
       "bounces.bank.test",
       pass,
       {},
       0,
       R::kPass,
       P::kReject,
       P::kNone},
      {"DKIM aligned",
       {"bank.test"},
       "bank.test",
       fail,
       {"mail.bank.test"},
       0,
       R::kPass,
       P::kReject,
       P::kNone},
      {"SPF fails", {"bank.test"}, "bank.test", fail, {}, 0, R::kFail, P::kReject, P::kReject},
      {"a pass of another domain",
       {"bank.test"},
       "forger.test",
       pass,
       {"forger.test"},
       0,
       R::kFail,
       P::kReject,
       P::kReject},
      {"pct=0 leaves the milder policy",
       {"shop.test"},
       "x.test",
       pass,
       {},
       0,
       R::kFail,
       P::kQuarantine,
       P::kNone},
      {"sp= for a subdomain",
       {"mail.org.test"},
       "x.test",
       pass,
       {},
       0,
       R::kFail,
       P::kReject,
       P::kReject},
      {"p= for the domain itself",
       {"org.test"},
       "x.test",
       pass,
       {},
       0,
       R::kFail,
       P::kNone,
       P::kNone},
      {"adkim=s",
       {"mail.org.test"},
       "x.test",
       pass,
       {"org.test"},
       0,
       R::kFail,
       P::kReject,
       P::kReject},
      {"aspf=s",
       {"strict.test"},
       "mail.strict.test",
       pass,
       {},
       0,
       R::kFail,
       P::kReject,
       P::kReject},
      {"strict and the same name",
       {"strict.test"},
       "strict.test",
       pass,
       {},
       0,
       R::kPass,
       P::kReject,
       P::kNone},
      {"no record", {"plain.test"}, "x.test", fail, {}, 0, R::kNone, P::kNone, P::kNone},
      {"two records end the discovery",
       {"twice.test"},
       "x.test",
       fail,
       {},
       0,
       R::kNone,
       P::kNone,
       P::kNone},
      {"a subdomain's own record",
       {"sub.twice.test"},
       "x.test",
       fail,
       {},
       0,
       R::kFail,
       P::kNone,
       P::kNone},
      {"no answer", {"down.test"}, "x.test", fail, {}, 0, R::kTempError, P::kNone, P::kNone},
      {"the strictest From counts",
       {"plain.test", "bank.test"},
       "plain.test",
       pass,
       {},
       99,
       R::kFail,
       P::kReject,
       P::kReject},
      {"no From domain", {}, "x.test", pass, {}, 0, R::kPermError, P::kNone, P::kNone},
      {"no name to ask",
       {"bad..test", "a b"},
       "x.test",
       pass,
       {},
       0,
       R::kPermError,
       P::kNone,
       P::kNone},
  };
  // One aligned pass, by SPF or by DKIM, is enough; a pass for an unrelated domain counts for
  // nothing. With several From domains the strictest outcome is kept, so the SPF pass for
  // plain.test doesn't cover bank.test. Having no From domain, or only names that can't be asked
  // for, is a permanent error, while a failed lookup is a temporary one.
  for (const auto& c : cases) {
    TDmarcInput input;
    input.FromDomains = c.from;
    input.SpfDomain = c.spfDomain;
    input.Spf = c.spf;
    input.DkimPassDomains = c.dkim;
    const TDmarcOutcome out = CheckDmarc(dns, input, c.sample);
    EXPECT_EQ(out.Result, c.result) << c.label;
    EXPECT_EQ(out.Policy, c.policy) << c.label;
    EXPECT_EQ(out.Disposition, c.disposition) << c.label;
  }
}

// The disposition is written for the failure and left out for the pass. With the result none, the
// policy is left out too, although the reused outcome still holds kReject there: the text follows
// the result and not the leftover fields.
TEST(Dmarc, ResultEntries) {
  TDmarcOutcome out;
  out.FromDomain = "bank.test";
  out.Result = TDmarcResult::kFail;
  out.Policy = TDmarcPolicy::kReject;
  out.Disposition = TDmarcPolicy::kQuarantine;
  EXPECT_EQ(DmarcResultEntry(out), "dmarc=fail (p=reject dis=quarantine) header.from=bank.test");
  out.Result = TDmarcResult::kPass;
  EXPECT_EQ(DmarcResultEntry(out), "dmarc=pass (p=reject) header.from=bank.test");
  out.Result = TDmarcResult::kNone;
  EXPECT_EQ(DmarcResultEntry(out), "dmarc=none header.from=bank.test");
}

}  // namespace
}  // namespace pelmar
