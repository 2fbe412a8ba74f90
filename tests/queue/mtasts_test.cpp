/*
 * Runs three steps of MTA-STS over tables of input: reading the policy id from a domain's TXT
 * records, parsing the policy text, and matching an exchanger's name against the policy's mx
 * patterns. The functions take plain strings, so no name server or policy server is involved.
 * Input that breaks a rule gives an empty optional.
 */
#include "queue/mtasts.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

// Unrelated TXT records are passed over, but two STS records cancel each other. The version must
// come first and match whole, so "STSv10" is refused, and so is an id with a hyphen or with 33
// characters.
TEST(StsRecordId, Table) {
  const struct {
    std::vector<std::string> texts;
    std::optional<std::string> id;
  } cases[] = {
      {{"v=STSv1; id=20160831085700Z;"}, "20160831085700Z"},
      {{"v=STSv1;id=abc"}, "abc"},
      {{"v=spf1 -all", "v=STSv1; id=7; ext=1"}, "7"},
      {{"v=STSv1; id=1", "v=STSv1; id=2"}, std::nullopt},  // two records: none
      {{"v=STSv1;"}, std::nullopt},
      {{"v=STSv1; id=bad-id"}, std::nullopt},
      {{"v=STSv1; id=" + std::string(33, 'a')}, std::nullopt},
      {{"id=1; v=STSv1"}, std::nullopt},
      {{"v=STSv10; id=1"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The row with no texts needs its own case, because back() on an empty vector is undefined.
    SCOPED_TRACE(c.texts.empty() ? "" : c.texts.back());
    EXPECT_EQ(StsRecordId(c.texts), c.id);
  }
}

// The first of two mode lines wins, unknown keys are ignored, and LF alone may end a line. A
// policy without mx is accepted for mode none but not for enforce.
TEST(ParseStsPolicy, Table) {
  const struct {
    const char* text;
    bool valid;
    TStsMode mode;
    std::vector<std::string> mx;
    // In seconds. 0 is accepted, while a missing value, -1 and 31557601 each make the whole policy
    // invalid.
    long maxAge;
  } cases[] = {
      {"version: STSv1\r\nmode: enforce\r\nmx: mail.example.com\r\nmx: *.example.net\r\n"
       "max_age: 604800\r\n",
       true,
       TStsMode::kEnforce,
       {"mail.example.com", "*.example.net"},
       604800},
      {"version: STSv1\nmode: testing\nmx:mx.test\nmax_age: 86400",
       true,
       TStsMode::kTesting,
       {"mx.test"},
       86400},
      {"version: STSv1\nmode: none\nmax_age: 0\n", true, TStsMode::kNone, {}, 0},
      {"version: STSv1\nmode: enforce\nmode: none\nmx: a.test\nmax_age: 1\nunknown: x\n",
       true,
       TStsMode::kEnforce,
       {"a.test"},
       1},
      {"version: STSv1\nmode: enforce\nmax_age: 86400\n", false, {}, {}, 0},  // no mx
      {"version: STSv2\nmode: enforce\nmx: a.test\nmax_age: 86400\n", false, {}, {}, 0},
      {"mode: enforce\nmx: a.test\nmax_age: 86400\n", false, {}, {}, 0},
      {"version: STSv1\nmode: strict\nmx: a.test\nmax_age: 86400\n", false, {}, {}, 0},
      {"version: STSv1\nmode: enforce\nmx: a.test\n", false, {}, {}, 0},
      {"version: STSv1\nmode: enforce\nmx: a.test\nmax_age: 31557601\n", false, {}, {}, 0},
      {"version: STSv1\nmode: enforce\nmx: a.test\nmax_age: -1\n", false, {}, {}, 0},
      {"<html>not found</html>", false, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto policy = ParseStsPolicy(c.text);
    ASSERT_EQ(policy.has_value(), c.valid);
    // The remaining columns of an invalid row are only filler, so there is nothing further to
    // compare.
    if (!policy) continue;
    EXPECT_EQ(policy->Mode, c.mode);
    EXPECT_EQ(policy->Mx, c.mx);
    EXPECT_EQ(policy->MaxAge, c.maxAge);
  }
}

// The wildcard stands for exactly one label: "mx1.example.net." matches, "a.b.example.net" and
// "example.net" don't. Letter case and a final dot make no difference.
TEST(StsMxMatches, Table) {
  const TStsPolicy policy{TStsMode::kEnforce, {"mail.example.com", "*.example.net"}, 1};
  const struct {
    const char* host;
    bool matches;
  } cases[] = {
      {"mail.example.com", true},       {"MAIL.Example.COM.", true}, {"mx.example.com", false},
      {"mx1.example.net.", true},       {"a.b.example.net", false},  {"example.net", false},
      {"mail.example.com.evil", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StsMxMatches(policy, c.host), c.matches) << c.host;
}

}  // namespace
}  // namespace pelmar
