// The POP-before-SMTP table.
#include "relay/lastlogin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "foundation/lifetime.h"

namespace pelmar {
namespace {

class LastLoginTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable array and not a
  // string literal.
  LastLoginTest() {
    char pattern[] = "/tmp/pelmar-lastlogin-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  ~LastLoginTest() override { std::filesystem::remove_all(dir); }

  std::string File() {
    std::ifstream in(dir + "/LAST.DB", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before a table reads it.
  void SetFile(const std::string& text) {
    std::ofstream(dir + "/LAST.DB", std::ios::binary) << text;
  }

  std::string dir;
  TLifetime life;
  std::time_t now = 1700000000;
  // Reads now through this at each call, so a test moves time for an existing table simply by
  // changing now.
  TLastLogin::TClock clock = [this] { return now; };
};

TEST_F(LastLoginTest, LoginIsLiveToTheSecond) {
  TLastLogin table(dir, 10, &life, clock);
  EXPECT_EQ(table.Path(), dir + "/LAST.DB");
  EXPECT_FALSE(table.LoginCheck("10.0.0.5"));
  table.LoginRecord("10.0.0.5");
  EXPECT_EQ(File(), "10.0.0.5,1700000000\r\n");
  // The table was built with 10 minutes, so an entry is still live at an age of exactly 600
  // seconds and gone at 601.
  now += 600;
  EXPECT_TRUE(table.LoginCheck("10.0.0.5"));
  EXPECT_FALSE(table.LoginCheck("10.0.0.50"));
  now += 1;
  EXPECT_FALSE(table.LoginCheck("10.0.0.5"));
}

TEST_F(LastLoginTest, RecordRenewsItsEntryAndDropsExpiredOnes) {
  // Against now = 1700000000 the entries are 500, 1 and 1000000 seconds old, with a malformed line
  // between them. Only the first and third well-formed ones are looked up before the rewrite.
  SetFile("10.0.0.1,1699999500\r\nno comma here\r\n10.0.0.2,1699999999\r\n10.0.0.3,1699000000\r\n");
  TLastLogin table(dir, 10, &life, clock);
  EXPECT_TRUE(table.LoginCheck("10.0.0.1"));
  EXPECT_FALSE(table.LoginCheck("10.0.0.3"));
  table.LoginRecord("10.0.0.1");
  EXPECT_EQ(File(), "10.0.0.1,1700000000\r\n10.0.0.2,1699999999\r\n");
}

TEST_F(LastLoginTest, FullTableGivesWayWithTheOldestEntry) {
  TLastLogin table(dir, 1000, &life, clock);
  for (int i = 0; i < TLastLogin::kMaxEntries; ++i) {
    table.LoginRecord("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    ++now;
  }
  table.LoginRecord("192.0.2.1");
  EXPECT_TRUE(table.LoginCheck("192.0.2.1"));
  EXPECT_FALSE(table.LoginCheck("10.0.0.0"));
  EXPECT_TRUE(table.LoginCheck("10.0.0.1"));
  EXPECT_TRUE(table.LoginCheck("10.0.0.255"));
}

TEST_F(LastLoginTest, MissingFileIsAnEmptyTableAndCheckWritesNothing) {
  TLastLogin table(dir, 10, &life, clock);
  EXPECT_FALSE(table.LoginCheck("127.0.0.1"));
  EXPECT_FALSE(std::filesystem::exists(table.Path()));
}

TEST_F(LastLoginTest, ConcurrentLoginsAreAllKept) {
  TLastLogin table(dir, 10, &life, clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; together the threads record 80
    // different addresses.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        table.LoginRecord("10.1." + std::to_string(t) + "." + std::to_string(i));
    });
  }
  // All threads must be done before the checks, and before the table they refer to goes away.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 10; ++i)
      EXPECT_TRUE(table.LoginCheck("10.1." + std::to_string(t) + "." + std::to_string(i)));
  }
}

}  // namespace
}  // namespace pelmar
