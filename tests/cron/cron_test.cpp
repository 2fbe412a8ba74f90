#include "cron/cron.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/tempdir.h"

namespace pelmar {
namespace {

using testing::TTempDir;
using testing::WriteAll;

// A schedule over Cron.conf with the given content and a clock the test
// moves; local time is UTC here.
class CronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  TCron Make(const std::string& content) {
    WriteAll(dir_ / "Cron.conf", content);
    return TCron(dir_.Path(), [this] { return now_; });
  }
  void At(int day, int hour, int minute, int second = 0) {
    now_ = 1767225600 + day * 86400 + hour * 3600 + minute * 60 + second;  // 2026-01-01 00:00 UTC
  }

  TTempDir dir_;
  std::time_t now_ = 0;
};

TEST_F(CronTest, ReadsTimesAndIgnoresWhatIsNoTime) {
  struct {
    std::string content;
    std::string text;
  } cases[] = {
      {"6:00\r\n", "06:00 "},
      {"7:5\n18:30\n", "07:05 18:30 "},
      {"# comment\n23:15 # evening\n", "23:15 "},
      {"ab:cd\n", "00:00 "},
      {"25:00\n", "25:00 "},
      {"noon\n\n1230\n", ""},
      {"07:30:15\n", "07:30 "},
      {std::string("1\0:2\n", 5), "01:02 "},  // a NUL byte does not cut the line
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Make(c.content).TimesText(), c.text) << c.content;
}

TEST_F(CronTest, KeepsAtMost200Times) {
  std::string content;
  for (int i = 0; i < 250; ++i)
    content += std::to_string(i / 60) + ":" + std::to_string(i % 60) + "\n";
  TCron cron = Make(content);
  EXPECT_EQ(cron.Count(), TCron::kMaxTimes);
  EXPECT_EQ(cron.Times.back().Hour, 3);
  EXPECT_EQ(cron.Times.back().Minute, 19);
}

TEST_F(CronTest, MissingFileIsAnEmptySchedule) {
  TCron cron(dir_ / "nowhere/", [] { return std::time_t{0}; });
  EXPECT_FALSE(cron.Present());
  EXPECT_FALSE(cron.Check());
  EXPECT_EQ(cron.TimesText(), "");
}

TEST_F(CronTest, FiresOncePerListedMinuteEveryDay) {
  TCron cron = Make("6:00\n");
  At(0, 5, 59, 50);
  EXPECT_FALSE(cron.Check());
  for (int second : {5, 20, 35, 50}) {  // four checks in the minute: only the first fires
    At(0, 6, 0, second);
    EXPECT_EQ(cron.Check(), second == 5) << second;
  }
  At(0, 6, 1, 5);
  EXPECT_FALSE(cron.Check());
  At(1, 6, 0, 10);
  EXPECT_TRUE(cron.Check());
  EXPECT_FALSE(cron.Check());
}

// Only the entry that fired last is skipped, so two equal entries take turns.
TEST_F(CronTest, EqualEntriesFireOneAfterTheOther) {
  TCron cron = Make("12:00\n12:00\n");
  for (int second : {0, 15, 30, 45}) {
    At(0, 12, 0, second);
    EXPECT_TRUE(cron.Check()) << second;
  }
}

TEST_F(CronTest, OutOfRangeTimeNeverFires) {
  TCron cron = Make("25:00\n");
  for (int hour = 0; hour < 24; ++hour) {
    At(0, hour, 0, 1);
    EXPECT_FALSE(cron.Check()) << hour;
  }
}

}  // namespace
}  // namespace pelmar
