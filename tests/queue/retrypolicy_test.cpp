#include "queue/retrypolicy.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

constexpr double kNow = 1'800'000'000;

TEST(IsDue, QueueAgeTable) {
  struct Case {
    double tryTime;
    bool request;
    bool due;
    const char* what;
  } cases[] = {
      {0, false, true, "never tried"},
      {kNow - 29 * 60, false, false, "tried 29 minutes ago"},
      {kNow - 30 * 60, false, false, "tried exactly 30 minutes ago"},
      {kNow - 30 * 60 - 1, false, true, "tried 30 minutes and a second ago"},
      {kNow - 60, true, true, "asked for a pass"},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDue(c.tryTime, kNow, 30, c.request), c.due) << c.what;
}

TEST(IsExpired, QueueTimeoutTable) {
  EXPECT_TRUE(IsExpired(kNow - 8 * 3600 - 1, kNow, 480));
  EXPECT_FALSE(IsExpired(kNow - 8 * 3600, kNow, 480));
  EXPECT_FALSE(IsExpired(kNow, kNow, 480));
}

// Due entries are taken by the time they became due: a new one from its
// arrival, a tried one QueueAge after its last try.
TEST(NextAttempt, NewFromArrivalTriedFromLastTry) {
  EXPECT_EQ(NextAttempt(0, kNow - 10, 30), kNow - 10);
  EXPECT_EQ(NextAttempt(kNow - 3600, kNow - 7200, 30), kNow - 1800);
  EXPECT_LT(NextAttempt(kNow - 3600, kNow - 60, 30), NextAttempt(0, kNow - 60, 30));
}

}  // namespace
}  // namespace pelmar
