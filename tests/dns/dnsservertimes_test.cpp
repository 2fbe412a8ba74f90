// The name servers' round trips: ordering, smoothing, time-outs, probes of
// servers that were down, exploration and forgetting, on a clock of the
// test's own.
#include "dns/dnsservertimes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>

namespace pelmar {
namespace {

using std::chrono::milliseconds;

// Feeds answers and time-outs by hand to one TServerTimes and checks the estimates and the server
// order that come out. Time moves only when a test adds to `now`, so the intervals for probes and
// forgetting pass without waiting. Ordering is more than a query: it takes probes and advances
// exploration, so the number of Ordered calls in a test is part of what it checks.
TAddress Addr(const char* text) { return TAddress::Parse(text).value(); }

class ServerTimesTest : public ::testing::Test {
 protected:
  // Takes the list by value because Order works in place, rearranging it and dropping servers that
  // are down.
  std::vector<TAddress> Ordered(std::vector<TAddress> addresses) {
    times.Order(addresses);
    return addresses;
  }

  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // The callback reads `now` through `this`, so `now` stays declared first and is set before
  // `times` is built.
  TServerTimes times{[this] { return now; }};
  const TAddress fast = Addr("10.0.0.1");
  const TAddress slow = Addr("10.0.0.2");
  const TAddress fresh = Addr("10.0.0.3");
};

TEST_F(ServerTimesTest, FastestFirstAndAServerNeverAskedSoon) {
  times.Answered(slow, milliseconds(300));
  times.Answered(fast, milliseconds(5));
  EXPECT_EQ(Ordered({slow, fresh, fast}), (std::vector<TAddress>{fast, fresh, slow}));
}

TEST_F(ServerTimesTest, EstimatesAreSmoothedAndTimeOutsDoubleThem) {
  times.Answered(fast, milliseconds(100));
  times.Answered(fast, milliseconds(20));
  // The new answer weighs one eighth: (7 * 100 + 20) / 8 = 90.
  EXPECT_EQ(times.Estimate(fast), milliseconds(90));
  times.TimedOut(fast);
  EXPECT_EQ(times.Estimate(fast), milliseconds(180));
  // The first answer after time-outs starts again from what it takes.
  times.Answered(fast, milliseconds(30));
  EXPECT_EQ(times.Estimate(fast), milliseconds(30));
  // Twenty doublings must stop exactly at the cap.
  for (int i = 0; i < 20; ++i) times.TimedOut(slow);
  EXPECT_EQ(times.Estimate(slow), TServerTimes::kMaxRtt);
  EXPECT_EQ(times.Estimate(fresh), TServerTimes::kUnknown);
}

TEST_F(ServerTimesTest, ADownServerIsLeftOutUntilItsProbe) {
  times.Answered(fast, milliseconds(5));
  times.TimedOut(slow);
  EXPECT_EQ(Ordered({fast, slow}).size(), 2u);  // one time-out is no outage
  times.TimedOut(slow);
  EXPECT_EQ(Ordered({fast, slow}), (std::vector<TAddress>{fast}));
  EXPECT_TRUE(Ordered({slow}).empty());
  now += TServerTimes::kRecheck;
  // One lookup probes it; the others keep away meanwhile.
  EXPECT_EQ(Ordered({slow}), (std::vector<TAddress>{slow}));
  // The Ordered call just before took the probe, and the clock has not moved since.
  EXPECT_TRUE(Ordered({slow}).empty());
  times.Answered(slow, milliseconds(40));
  EXPECT_EQ(Ordered({slow, fast}), (std::vector<TAddress>{fast, slow}));
}

TEST_F(ServerTimesTest, ABusyServerThatLostAFewQuestionsIsNotDown) {
  times.Answered(fast, milliseconds(5));
  now += std::chrono::seconds(1);
  times.TimedOut(fast);
  // Two time-outs put `slow` out in the test above; here an answer came only a second earlier.
  times.TimedOut(fast);
  EXPECT_EQ(Ordered({fast}), (std::vector<TAddress>{fast}));
  // Silent for the whole interval since its last answer: down.
  now += TServerTimes::kRecheck;
  times.TimedOut(fast);
  EXPECT_TRUE(Ordered({fast}).empty());
}

TEST_F(ServerTimesTest, NowAndThenASlowerServerGoesFirst) {
  times.Answered(fast, milliseconds(5));
  times.Answered(slow, milliseconds(300));
  int slowFirst = 0;
  // No answer arrives to change the estimates, so three rounds of kExploreEvery calls give exactly
  // three turns.
  for (int i = 0; i < TServerTimes::kExploreEvery * 3; ++i)
    if (Ordered({fast, slow}).front() == slow) ++slowFirst;
  EXPECT_EQ(slowFirst, 3);
}

TEST_F(ServerTimesTest, ServersAboutAsFastShareTheLoad) {
  times.Answered(fast, milliseconds(5));
  times.Answered(slow, milliseconds(8));
  std::set<TAddress> first;
  for (int i = 0; i < 40; ++i) first.insert(Ordered({fast, slow}).front());
  EXPECT_EQ(first.size(), 2u);
}

TEST_F(ServerTimesTest, WhatIsKnownIsForgottenInTime) {
  times.TimedOut(slow);
  times.TimedOut(slow);
  now += TServerTimes::kForget + std::chrono::seconds(1);
  EXPECT_EQ(times.Estimate(slow), TServerTimes::kUnknown);
  EXPECT_EQ(Ordered({slow}).size(), 1u);
}

}  // namespace
}  // namespace pelmar
