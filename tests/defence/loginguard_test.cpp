// Failed logins and the blocks of password guessers, on a clock of the test's.
#include "defence/loginguard.h"

#include <gtest/gtest.h>

#include "foundation/tempdir.h"

namespace pelmar {
namespace {

// Time in these tests moves only when a test adds to `now`, which starts at 1000000, and each log
// line of a guard lands in `lines`. Guards made by one test share `path`, so a later guard finds
// the blocks an earlier one wrote there. A test that needs another policy changes `policy` before
// it calls Guard().
class LoginGuardTest : public ::testing::Test {
 protected:
  std::unique_ptr<TLoginGuard> Guard() {
    return std::make_unique<TLoginGuard>(
        path, policy, [](const std::string& s) { return s == "192.0.2.99"; },
        [this](const std::string& line) { lines.push_back(line); }, [this] { return now; });
  }
  void Fail(TLoginGuard& guard, const std::string& source, const std::string& user, int times) {
    for (int i = 0; i < times; ++i) guard.Failed(source, user);
  }

  testing::TTempDir dir;
  std::string path = dir / TLoginGuard::kFileName;
  // Three failures within 60 seconds block for 100 seconds; repeated blocks double up to 250.
  TLoginPolicy policy{3, 60, 100, 250};
  std::time_t now = 1000000;
  std::vector<std::string> lines;
};

TEST_F(LoginGuardTest, ASourceIsBlockedAfterTheFailuresOfAWindowForAGrowingTime) {
  auto guard = Guard();
  Fail(*guard, "198.51.100.7", "alice", 2);
  EXPECT_FALSE(guard->Blocked("198.51.100.7"));
  now += 61;  // the window is over: counting starts again
  // If alice's two failures still counted, bob's first would be the third and block. Carol's
  // failure then completes the three: a source's count runs across user names.
  Fail(*guard, "198.51.100.7", "bob", 2);
  EXPECT_FALSE(guard->Blocked("198.51.100.7"));
  guard->Failed("198.51.100.7", "carol");
  EXPECT_TRUE(guard->Blocked("198.51.100.7"));
  EXPECT_FALSE(guard->Blocked("198.51.100.8"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "MAIL-SERVER Login block 198.51.100.7 for 100 seconds after 3 failed logins");
  // Each further block lasts twice as long, up to the longest.
  for (int wait : {110, 210, 260}) {
    // Each wait outlasts the block before it by 10 seconds: 100, 200, then 250, because a doubled
    // 400 is cut to the longest.
    now += wait;  // the block before has just ended
    Fail(*guard, "198.51.100.7", "", 3);
  }
  EXPECT_NE(lines[1].find("for 200 seconds"), std::string::npos);
  EXPECT_NE(lines[2].find("for 250 seconds"), std::string::npos);
  EXPECT_NE(lines[3].find("for 250 seconds"), std::string::npos);
  // A block of 250 seconds still holds at second 249 and is over at exactly 250.
  now += 249;
  EXPECT_TRUE(guard->Blocked("198.51.100.7"));
  now += 1;
  EXPECT_FALSE(guard->Blocked("198.51.100.7"));
  // Long after its last block a source starts again from the first length.
  now += 1000;
  Fail(*guard, "198.51.100.7", "", 3);
  EXPECT_NE(lines.back().find("for 100 seconds"), std::string::npos);
}

TEST_F(LoginGuardTest, TrustedSourcesAreBlockedAccountByAccountAndLoopbackNever) {
  auto guard = Guard();
  Fail(*guard, "192.0.2.99", "phone", 5);
  EXPECT_FALSE(guard->Blocked("192.0.2.99"));
  // With a user name the question is about the pair of source and account. Only that pair is
  // blocked: neither alice from the same address nor phone from another one is affected.
  EXPECT_TRUE(guard->Blocked("192.0.2.99", "phone"));
  EXPECT_FALSE(guard->Blocked("192.0.2.99", "alice"));
  EXPECT_FALSE(guard->Blocked("198.51.100.1", "phone"));
  EXPECT_EQ(lines.back(),
            "MAIL-SERVER Login block 192.0.2.99 user phone for 100 seconds after 3 failed logins");
  Fail(*guard, "127.0.0.1", "alice", 50);
  Fail(*guard, "::1", "alice", 50);
  EXPECT_FALSE(guard->Blocked("127.0.0.1", "alice"));
  EXPECT_FALSE(guard->Blocked("::1"));
}

TEST_F(LoginGuardTest, AGoodLoginStartsTheAccountsCountAgain) {
  auto guard = Guard();
  Fail(*guard, "192.0.2.99", "alice", 2);
  guard->Succeeded("192.0.2.99", "alice");
  // Without the reset by Succeeded() the first of these would be the third failure and block the
  // account.
  Fail(*guard, "192.0.2.99", "alice", 2);
  EXPECT_FALSE(guard->Blocked("192.0.2.99", "alice"));
}

TEST_F(LoginGuardTest, AnIpv6SourceIsItsSlash64) {
  auto guard = Guard();
  // The three addresses share their first four groups and differ only behind them, so one failure
  // from each adds up to three.
  guard->Failed("2001:db8:1:2::1", "a");
  guard->Failed("2001:db8:1:2:ffff::9", "b");
  guard->Failed("2001:db8:1:2:aaaa::3", "c");
  EXPECT_TRUE(guard->Blocked("2001:db8:1:2::77"));
  EXPECT_FALSE(guard->Blocked("2001:db8:1:3::1"));
  EXPECT_EQ(TLoginGuard::SourceOf("2001:db8:1:2::77"), "2001:db8:1:2::/64");
  EXPECT_EQ(TLoginGuard::SourceOf("2001:db8:1:2::77", 48), "2001:db8:1::/48");
  // The prefix length has no effect on an IPv4 address.
  EXPECT_EQ(TLoginGuard::SourceOf("192.0.2.7", 48), "192.0.2.7");
  EXPECT_EQ(TLoginGuard::SourceOf("no address"), std::nullopt);
}

// The prefix length is a setting: a block of another length is still
// lifted by any address inside it.
TEST_F(LoginGuardTest, AnIpv6SourceOfTheSetPrefixAndItsLifting) {
  policy.V6Bits = 48;
  auto guard = Guard();
  // These failures come from two different /64 networks, 2 + 1, and reach the limit only because
  // 48 bits are compared.
  Fail(*guard, "2001:db8:1:2::1", "", 2);
  guard->Failed("2001:db8:1:ffff::1", "");
  EXPECT_TRUE(guard->Blocked("2001:db8:1:7::7"));
  EXPECT_FALSE(guard->Blocked("2001:db8:2::1"));
  ASSERT_EQ(TLoginGuard::ReadBlocks(path, now).at(0).Source, "2001:db8:1::/48");
  EXPECT_FALSE(TLoginGuard::RemoveBlocks(path, "2001:db8:2::1", now));
  EXPECT_TRUE(TLoginGuard::RemoveBlocks(path, "2001:db8:1:5::5", now));
  EXPECT_TRUE(TLoginGuard::ReadBlocks(path, now).empty());
}

TEST_F(LoginGuardTest, BlocksOutlastTheGuardAndAreLiftedFromOutside) {
  // The temporary guard is gone at the end of this statement, so the next one can know the block
  // only from the file.
  Fail(*Guard(), "198.51.100.7", "", 3);
  auto later = Guard();
  EXPECT_TRUE(later->Blocked("198.51.100.7"));
  std::vector<TLoginBlock> listed = TLoginGuard::ReadBlocks(path, now);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Until, now + 100);
  EXPECT_TRUE(TLoginGuard::RemoveBlocks(path, "198.51.100.7", now));
  EXPECT_FALSE(TLoginGuard::RemoveBlocks(path, "198.51.100.7", now));
  now += 1;  // the guard looks at the file again
  EXPECT_FALSE(later->Blocked("198.51.100.7"));
}

TEST_F(LoginGuardTest, AFloodOfSourcesKeepsTheCountsBounded) {
  // With a limit of 2, the single failure of each flooding address stays below a block.
  policy.Failures = 2;
  auto guard = Guard();
  guard->Failed("198.51.100.7", "");
  for (size_t i = 0; i < TLoginGuard::kMaxCounts + 10; ++i) {
    now += i % 100 == 0 ? 1 : 0;
    // The index is spread over three bytes to give each source its own address: 70000 becomes
    // 10.1.17.112.
    guard->Failed("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                      std::to_string(i % 256),
                  "");
  }
  // The first source's count was pushed out: its next failure starts anew.
  guard->Failed("198.51.100.7", "");
  // A count that had survived would now stand at 2 and block; the next failure shows that counting
  // began again at 1.
  EXPECT_FALSE(guard->Blocked("198.51.100.7"));
  guard->Failed("198.51.100.7", "");
  EXPECT_TRUE(guard->Blocked("198.51.100.7"));
}

}  // namespace
}  // namespace pelmar
