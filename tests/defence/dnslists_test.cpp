// DNS list entries, their questions and what the answers mean.
#include "defence/dnslists.h"

#include <gtest/gtest.h>

#include <map>

namespace pelmar {
namespace {

// The parse result is used unchecked, so text must be a valid IPv4 address.
uint32_t A(const char* text) { return TAddress::Parse(text)->V4Value(); }

// An entry is a zone, then optionally "=" with an address pattern and "*" with a weight. [2..11]
// includes both ends, so 11 matches and 12 does not; [1;3] lists single values, so 2 does not
// match. A refusal is recognised even when a pattern is set, but a real listing beside it wins.
TEST(DnsList, EntriesAndWhatTheirAnswersMean) {
  struct Case {
    const char* entry;
    std::vector<const char*> answers;
    TListAnswer want;
  };
  const Case cases[] = {
      {"bl.test", {"127.0.0.2"}, TListAnswer::kListed},
      {"bl.test", {}, TListAnswer::kNotListed},
      {"bl.test", {"127.255.255.254"}, TListAnswer::kRefused},
      {"bl.test", {"127.0.0.4", "127.255.255.252"}, TListAnswer::kListed},
      {"bl.test", {"192.0.2.1"}, TListAnswer::kUnusable},
      {"bl.test=127.0.0.[2..11]", {"127.0.0.11"}, TListAnswer::kListed},
      {"bl.test=127.0.0.[2..11]", {"127.0.0.12"}, TListAnswer::kNotListed},
      {"bl.test=127.0.0.[2..11]", {"127.255.255.254"}, TListAnswer::kRefused},
      {"bl.test=127.0.[1;3].2*3", {"127.0.3.2"}, TListAnswer::kListed},
      {"bl.test=127.0.[1;3].2*3", {"127.0.2.2"}, TListAnswer::kNotListed},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<TDnsList> list = ParseDnsList(c.entry, error);
    // Must stop the test, because the list is dereferenced below.
    ASSERT_TRUE(list) << c.entry << ": " << error;
    std::vector<uint32_t> answers;
    for (const char* a : c.answers) answers.push_back(A(a));
    EXPECT_EQ(Judge(*list, answers), c.want) << c.entry << " " << c.answers.size();
  }
  std::string error;
  EXPECT_EQ(ParseDnsList("wl.test*-5", error)->Weight, -5);
  EXPECT_EQ(ParseDnsList("bl.test=127.0.[1;3].2*3", error)->Weight, 3);
  // Each entry breaks one rule, such as an empty label, three octets instead of four, a range that
  // runs backwards or an octet above 255.
  for (const char* bad : {"", ".bl.test", "bl..test", "bl.test=127.0.0", "bl.test=127.0.0.[9..2]",
                          "bl.test*x", "bl.test=127.0.0.256", "b l.test"}) {
    EXPECT_FALSE(ParseDnsList(bad, error)) << bad;
  }
}

// Addresses are reversed, IPv4 by octet and IPv6 by hex digit with all 32 written out; domains
// keep their order. The final dot makes each name absolute.
TEST(DnsList, QuestionsForAddressesAndDomains) {
  EXPECT_EQ(AddressQuery(*TAddress::Parse("192.0.2.99"), "bl.test"), "99.2.0.192.bl.test.");
  EXPECT_EQ(AddressQuery(*TAddress::Parse("2001:db8::1"), "bl.test"),
            "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.bl.test.");
  EXPECT_EQ(DomainQuery("spam.example", "dbl.test"), "spam.example.dbl.test.");
}

TEST(DnsList, ScoresAddUpAndTheFirstBlockingListingAnswers) {
  std::map<std::string, std::vector<uint32_t>> zone = {
      {"1.bl1.test.", {A("127.0.0.2")}},
      {"1.bl2.test.", {A("127.0.0.3")}},
      {"1.wl.test.", {A("127.0.0.2")}},
      {"1.refusing.test.", {A("127.255.255.254")}},
  };
  std::vector<std::string> logged;
  auto lists = [](std::vector<const char*> entries) {
    std::vector<TDnsList> out;
    std::string error;
    for (const char* e : entries) out.push_back(*ParseDnsList(e, error));
    return out;
  };
  auto check = [&](std::vector<const char*> entries) {
    return TDnsListCheck(
        lists(entries),
        [&](const std::string& name, std::vector<uint32_t>& out) {
          // An unknown name is a successful lookup without answers, which means not listed. Only
          // down.test returns false, for a list that could not be asked.
          out = zone.count(name) ? zone[name] : std::vector<uint32_t>{};
          return name != "1.down.test.";
        },
        [](const std::string& name) { return std::vector<std::string>{"see " + name}; },
        [&](const std::string& line) { logged.push_back(line); });
  };
  auto query = [](const std::string& zone) { return "1." + zone + "."; };

  TListScore score = check({"refusing.test", "down.test", "bl1.test*2", "bl2.test"}).Score(query);
  // bl1.test adds 2 and bl2.test the default weight of 1; the refusing and the unreachable list
  // add nothing.
  EXPECT_EQ(score.Score, 3);
  ASSERT_TRUE(score.Listed);
  EXPECT_EQ(score.Listed->Zone, "bl1.test");
  EXPECT_EQ(score.Listed->Answer, "127.0.0.2");
  EXPECT_EQ(score.Listed->Text, "see 1.bl1.test.");
  ASSERT_EQ(logged.size(), 1u);  // the refusal, not the list that could not be asked
  EXPECT_NE(logged[0].find("refusing.test refused"), std::string::npos);

  score = check({"bl1.test", "wl.test*-1"}).Score(query);
  // The listing counts 1 and the negative weight takes it away again.
  EXPECT_EQ(score.Score, 0);
  EXPECT_TRUE(score.Allowed);
}

}  // namespace
}  // namespace pelmar
