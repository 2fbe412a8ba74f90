/*
 * Checks when a domain's MTA-STS policy is fetched, held, replaced or dropped, and what TLS demand
 * a policy then makes of an exchanger. FakeDomain plays the TXT record, the policy server and the
 * log through three callbacks; a test changes its fields between calls to For and counts the
 * fetches. The time is passed in as a plain number, so ages pass without waiting. The fixture
 * gives each test a directory of its own, where policies outlive the TStsPolicies object that
 * stored them.
 */
#include "queue/mtastspolicies.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "queue/tlspolicy.h"

namespace pelmar {
namespace {

// The age of 1000 seconds sets the times in the tests: a fetched policy is due for renewal after
// 500 and expires after 1000.
const char* const kEnforce = "version: STSv1\nmode: enforce\nmx: mx.d.test\nmax_age: 1000\n";
const char* const kTesting = "version: STSv1\nmode: testing\nmx: mx.d.test\nmax_age: 1000\n";

// The TXT record and the policy server of one domain, as a test sets them.
struct FakeDomain {
  // No value means the name servers could not answer; an empty list means they answered that there
  // is no record.
  std::optional<std::vector<std::string>> txt = std::vector<std::string>{"v=STSv1; id=1"};
  std::string served = kEnforce;
  bool serving = true;
  int fetches = 0;
  std::vector<std::string> logs;

  // The callbacks point back at this object and read its fields when called, so it must outlive
  // the source made from it.
  TStsSource Source() {
    return {[this](const std::string& name) {
              EXPECT_EQ(name, "_mta-sts.d.test");
              return txt;
            },
            [this](const std::string& domain, std::string& body, std::string& error) {
              EXPECT_EQ(domain, "d.test");
              ++fetches;
              if (!serving) error = "refused";
              // The body is filled in even when the fetch fails, so a caller that ignored the
              // return value would take up a policy it must not use.
              body = served;
              return serving;
            },
            [this](int, const std::string& text) { logs.push_back(text); }};
  }
};

class StsPolicies : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/mtasts-test-XXXXXX";
    // mkdtemp writes the final name over the X's, which is why the template is a local array and
    // not a string literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(StsPolicies, HeldUntilTheIdChangesOrHalfItsAgeHasPassed) {
  TStsPolicies policies(dir_ + "/mta-sts");
  FakeDomain d;
  const struct {
    const char* what;
    // The policy fetched at 1450 is due for renewal from 1950, so the step at 2000 tries and
    // fails. At 2100 even a new id brings no second try, but at 2400 it does. That policy lasts
    // until 3400, so at 3401 it is gone.
    time_t now;
    std::string id;  // "" no TXT record
    bool serving;
    const char* served;
    std::optional<TStsMode> mode;
    int fetches;  // in all, so far
  } steps[] = {
      {"first use fetches", 1000, "1", true, kEnforce, TStsMode::kEnforce, 1},
      {"same id, fresh: held", 1400, "1", true, kTesting, TStsMode::kEnforce, 1},
      {"new id fetches", 1450, "2", true, kTesting, TStsMode::kTesting, 2},
      {"record gone: held", 1500, "", true, kEnforce, TStsMode::kTesting, 2},
      {"half the age passed, server down: held", 2000, "2", false, kEnforce, TStsMode::kTesting, 3},
      {"a failure is not retried at once", 2100, "3", true, kEnforce, TStsMode::kTesting, 3},
      {"after the pause it is", 2400, "3", true, kEnforce, TStsMode::kEnforce, 4},
      {"expired, record gone: none", 3401, "", true, kEnforce, std::nullopt, 4},
  };
  // The steps build on each other through the one policies object, so their order matters and the
  // fetch counts are running totals.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    d.txt =
        s.id.empty() ? std::vector<std::string>{} : std::vector<std::string>{"v=STSv1; id=" + s.id};
    d.serving = s.serving;
    d.served = s.served;
    // Asked for in mixed case, while the callbacks insist on "d.test": the name must be lowered
    // before any lookup.
    const auto policy = policies.For("D.test", s.now, d.Source());
    ASSERT_EQ(policy.has_value(), s.mode.has_value());
    if (policy) {
      EXPECT_EQ(policy->Mode, *s.mode);
    }
    EXPECT_EQ(d.fetches, s.fetches);
  }
}

TEST_F(StsPolicies, KeptAcrossRestartsAndNotTakenWhenInvalid) {
  FakeDomain d;
  EXPECT_TRUE(TStsPolicies(dir_).For("d.test", 1000, d.Source()));
  // A new instance (the next start) reads what the first one stored.
  d.serving = false;
  d.txt.reset();  // the name servers can't say
  // Neither the name servers nor the policy server can help now, so the policy can only have come
  // from the directory. The fetch count staying at 1 confirms it.
  const auto held = TStsPolicies(dir_).For("d.test", 1100, d.Source());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Mx, std::vector<std::string>{"mx.d.test"});
  EXPECT_EQ(d.fetches, 1);

  FakeDomain bad;
  bad.served = "<html>";
  // Without this the policy stored above would still be held at time 1000, and the invalid one
  // would never be fetched.
  std::filesystem::remove_all(dir_);
  EXPECT_FALSE(TStsPolicies(dir_).For("d.test", 1000, bad.Source()));
  EXPECT_EQ(bad.logs.back(),
            "QUEUE-THREAD ERROR MTA-STS d.test: policy not fetched (not a valid "
            "policy)");
  // A policy is stored under the name of its domain, and an invalid one must leave no such file.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/d.test"));
}

TEST_F(StsPolicies, NoLookupForANameThatIsNoFileName) {
  FakeDomain d;
  for (const char* domain : {"../x", "a/b", ".hidden", ""})
    EXPECT_FALSE(TStsPolicies(dir_).For(domain, 1000, d.Source())) << domain;
  // The TXT callback also fails the test if it is asked for a name other than d.test's, so these
  // domains must be turned away before the first lookup.
  EXPECT_EQ(d.fetches, 0);
}

// Only enforce mode rules an exchanger out when its name isn't in the policy. In testing mode the
// same mismatch leaves TLS opportunistic and sets StsTesting, and mode none leaves no trace.
TEST(StsPolicy, WhatAPolicyMakesOfAnExchanger) {
  const TStsPolicy enforce{TStsMode::kEnforce, {"mx.d.test"}, 1};
  const TStsPolicy testing{TStsMode::kTesting, {"mx.d.test"}, 1};
  const TStsPolicy none{TStsMode::kNone, {}, 1};
  const struct {
    const TStsPolicy* policy;
    const char* exchanger;
    TTlsDemand demand;
    bool testing;
  } cases[] = {
      {&enforce, "mx.d.test.", TTlsDemand::kPkix, false},
      {&enforce, "other.d.test.", TTlsDemand::kSkip, false},
      {&enforce, "", TTlsDemand::kSkip, false},  // an address given as the exchanger
      {&testing, "other.d.test.", TTlsDemand::kOpportunistic, true},
      {&none, "other.d.test.", TTlsDemand::kOpportunistic, false},
  };
  for (const auto& c : cases) {
    const TTlsPolicy policy = StsPolicy(*c.policy, c.exchanger);
    EXPECT_EQ(policy.Demand, c.demand) << c.exchanger;
    EXPECT_EQ(policy.StsTesting, c.testing) << c.exchanger;
  }
}

}  // namespace
}  // namespace pelmar
