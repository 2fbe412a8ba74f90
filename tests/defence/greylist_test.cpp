// Greylisting on a clock of the test's.
#include "defence/greylist.h"

#include <gtest/gtest.h>

#include "foundation/tempdir.h"

namespace pelmar {
namespace {

// The lists read the clock through this fixture, so changing now moves time for a list that
// already exists. The policy is handed over in List(), so a test changes it before that call.
class GreylistTest : public ::testing::Test {
 protected:
  std::unique_ptr<TGreylist> List() {
    return std::make_unique<TGreylist>(dir / TGreylist::kFileName, policy, [this] { return now; });
  }
  // Not a mere query: Check() records a new triplet, so the first call starts the delay.
  bool Passes(TGreylist& list, const char* address, const char* sender = "a@x.test",
              const char* rcpt = "bob@office.test") {
    return list.Check(address, sender, rcpt).Verdict == TGreylistVerdict::kPass;
  }

  testing::TTempDir dir;
  TGreylistPolicy policy{300, 3600, 86400, 1000};
  std::time_t now = 1000000;
};

TEST_F(GreylistTest, AFirstTryWaitsTheDelayThenTheSourcePasses) {
  auto list = List();
  TGreylistAnswer first = list->Check("192.0.2.1", "a@x.test", "bob@office.test");
  EXPECT_EQ(first.Verdict, TGreylistVerdict::kDefer);
  EXPECT_EQ(first.SecondsLeft, 300);
  now += 299;
  // One second is left after 299 of 300, so the different letter case did not start a new triplet.
  EXPECT_EQ(list->Check("192.0.2.1", "A@X.test", "Bob@office.test").SecondsLeft, 1);
  now += 1;
  EXPECT_TRUE(Passes(*list, "192.0.2.1", "a@x.test", "bob@office.test"));
  // Its network is on the pass list now: any sender, any recipient.
  EXPECT_TRUE(Passes(*list, "192.0.2.77", "other@y.test", "carol@office.test"));
  EXPECT_FALSE(Passes(*list, "192.0.3.1"));
  EXPECT_EQ(list->Triplets(), 1u);  // 192.0.3.1's
}

TEST_F(GreylistTest, ARetryTooLateStartsAgainAndThePassListForgets) {
  auto list = List();
  EXPECT_FALSE(Passes(*list, "192.0.2.1"));
  now += 3601;
  // At 3601 seconds the retry window of 3600 is over; this try counts as a first one and the delay
  // runs from here.
  EXPECT_FALSE(Passes(*list, "192.0.2.1"));
  now += 300;
  EXPECT_TRUE(Passes(*list, "192.0.2.1"));
  now += 86401;
  EXPECT_FALSE(Passes(*list, "192.0.2.1"));
}

TEST_F(GreylistTest, TheStateOutlastsTheObject) {
  // Each List() is a temporary that is gone after its statement, so the next one can know the
  // triplet only from the file.
  EXPECT_FALSE(Passes(*List(), "2001:db8:1:2::5"));
  now += 300;
  EXPECT_TRUE(Passes(*List(), "2001:db8:1:2::9"));  // the same /64
  EXPECT_TRUE(Passes(*List(), "2001:db8:1:2::10", "someone@else.test"));
  EXPECT_EQ(List()->Passed(), 1u);
}

TEST_F(GreylistTest, AnIpv6ClientNetworkHasTheSetPrefix) {
  policy.V6Bits = 48;
  auto list = List();
  EXPECT_FALSE(Passes(*list, "2001:db8:1:2::5"));
  now += 300;
  EXPECT_TRUE(Passes(*list, "2001:db8:1:3::9"));  // the same /48
  EXPECT_FALSE(Passes(*list, "2001:db8:2::1"));
}

TEST_F(GreylistTest, AFloodOfNewTripletsStaysBounded) {
  policy.MaxEntries = 100;
  auto list = List();
  // The 1000 tries span 1000 seconds, less than the retry window, so the bound must come from
  // MaxEntries and not from age.
  for (int i = 0; i < 1000; ++i) {
    ++now;
    list->Check("198.51.100.1", "s" + std::to_string(i) + "@spam.test", "bob@office.test");
  }
  EXPECT_LE(list->Triplets(), 100u);
  EXPECT_LE(List()->Triplets(), 100u);
}

}  // namespace
}  // namespace pelmar
