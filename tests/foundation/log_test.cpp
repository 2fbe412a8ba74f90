/*
 * Checks the log from the format of a line to many threads writing at once. A TOneLog channel
 * compares a text's level with its own, picks the file name by type and date, and hands the text
 * to TLog, which adds time and thread number and sends the line to the file and an optional
 * screen. TMemoryScreen stands in for that screen, so tests can compare both outputs. The screen
 * is bounded and gets cleared; the file keeps growing.
 */
#include "foundation/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/lifetime.h"
#include "foundation/tempdir.h"

namespace pelmar {
namespace {

using testing::ReadAll;
using testing::TTempDir;

// Keeps the lines in a plain vector without a lock of its own, so the concurrent test also depends
// on TLog calling the screen from one thread at a time.
class TMemoryScreen : public TLogScreen {
 public:
  int Count() const override { return static_cast<int>(lines.size()); }
  void Clear() override { lines.clear(); }
  bool Append(const std::string& line) override {
    if (failAppend) return false;
    lines.push_back(line);
    return true;
  }
  std::vector<std::string> lines;
  // Makes Append refuse the line, as a screen that can't take more would.
  bool failAppend = false;
};

// Splits at CR LF only, so a lone CR or LF inside a line stays visible to the comparison. After
// the last line, start has to equal the file's size; a remainder means an unfinished line.
std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::string all = ReadAll(path);
  size_t start = 0;
  for (size_t end; (end = all.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(all.substr(start, end - start));
  EXPECT_EQ(start, all.size()) << "file ends without CR LF";
  return lines;
}

// std::tm counts years from 1900 and months from 0, so March 2005 is stored as 105 and 2.
std::tm Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// The thread number is padded to nine digits but never cut: 4294967295 takes ten and widens the
// line.
TEST(TLog, LineFormat) {
  EXPECT_EQ(FormatLogLine(Date(2005, 3, 17, 9, 5, 7), 1234, "SMTP-SERVER Started."),
            "[2005/03/17 09:05:07][000001234] SMTP-SERVER Started.");
  EXPECT_EQ(FormatLogLine(Date(2026, 12, 1), 4294967295u, ""),
            "[2026/12/01 00:00:00][4294967295] ");
}

// Type 1 gives a file per month and type 2 one per day; other values, negative ones included, fall
// back to the single .log file. The channel needs no TLog here because only the name is asked for.
TEST(TOneLog, FileNamesByType) {
  struct {
    int type;
    std::tm date;
    const char* name;
  } cases[] = {
      {0, Date(2005, 3, 17), "/var/log/mail.log"},
      {1, Date(2005, 3, 17), "/var/log/mail.2005.03.Log"},
      {2, Date(2005, 3, 17), "/var/log/mail.2005.03.17.Log"},
      {2, Date(2005, 3, 18, 0, 0, 1), "/var/log/mail.2005.03.18.Log"},  // after midnight
      {7, Date(2005, 3, 17), "/var/log/mail.log"},
      {-1, Date(2005, 3, 17), "/var/log/mail.log"},
  };
  for (const auto& c : cases) {
    TOneLog channel(nullptr, "/var/log/mail", 2, c.type);
    EXPECT_EQ(channel.FileName(c.date), c.name) << c.type;
  }
}

TEST(TOneLog, WritesTextsUpToItsLevel) {
  for (int level = 0; level <= 5; ++level) {
    TTempDir dir;
    // The lifetime and screen are declared before the log that points to them, so they are
    // destroyed after it.
    TLifetime life;
    TMemoryScreen screen;
    TLog log(&life, &screen);
    TOneLog channel(&log, dir / "mail", level, 0);
    for (int textLevel = 1; textLevel <= 4; ++textLevel)
      channel.Write(textLevel, 7, "text at " + std::to_string(textLevel));
    channel.Write(0, 7, "text at 0");  // a level-0 channel writes not even this
    // A channel at level 2 writes the texts of levels 1, 2 and 0, which makes 3. Level 5 has no
    // more to write than level 4, hence the min; level 0 turns the channel off.
    size_t expected = level == 0 ? 0 : static_cast<size_t>(std::min(level, 4)) + 1;
    EXPECT_EQ(screen.lines.size(), expected) << level;
    if (level == 0) {
      EXPECT_FALSE(std::filesystem::exists(dir / "mail.log"));
      continue;
    }
    auto lines = FileLines(dir / "mail.log");
    ASSERT_EQ(lines.size(), expected);
    EXPECT_TRUE(lines[0].ends_with("][000000007] text at 1")) << lines[0];
    EXPECT_EQ(screen.lines, lines);
  }
}

TEST(TOneLog, DatedFileOfToday) {
  TTempDir dir;
  TLifetime life;
  TLog log(&life, nullptr);
  TOneLog channel(&log, dir / "dns", 2, 2);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  channel.Writef(2, "DNS-SERVER Started. [%s:%d(UDP)]", "127.0.0.1", 53);
  // A second written just before midnight may land in the next day's file.
  std::tm later{};
  std::time_t after = std::time(nullptr);
  localtime_r(&after, &later);
  std::string a = channel.FileName(local), b = channel.FileName(later);
  // The date is taken before and after the write. If midnight fell between them, both files are
  // searched; otherwise the one file is read once.
  std::string text = ReadAll(a) + (a == b ? "" : ReadAll(b));
  EXPECT_NE(text.find("DNS-SERVER Started. [127.0.0.1:53(UDP)]\r\n"), std::string::npos);
  EXPECT_TRUE(a.ends_with(".Log"));
}

TEST(TLog, ScreenIsClearedWhenThe302ndLineArrives) {
  TLifetime life;
  TMemoryScreen screen;
  TLog log(&life, &screen);
  TTempDir dir;
  for (int i = 1; i <= 301; ++i) log.WriteLine(dir / "x.log", 1, "line " + std::to_string(i));
  EXPECT_EQ(screen.lines.size(), 301u);
  log.WriteLine(dir / "x.log", 1, "line 302");
  ASSERT_EQ(screen.lines.size(), 1u);
  EXPECT_TRUE(screen.lines[0].ends_with("line 302"));
  EXPECT_EQ(FileLines(dir / "x.log").size(), 302u);  // the file keeps everything
}

// The lines already shown go as well, and the refused one isn't tried again on the emptied screen.
TEST(TLog, FailedAppendEmptiesTheScreen) {
  TLifetime life;
  TMemoryScreen screen;
  TLog log(&life, &screen);
  TTempDir dir;
  log.WriteLine(dir / "x.log", 1, "first");
  screen.failAppend = true;
  log.WriteLine(dir / "x.log", 1, "second");
  EXPECT_TRUE(screen.lines.empty());
}

// A file that can't be opened doesn't stop the line from being shown, and the log doesn't create
// the missing directory.
TEST(TLog, UnwritableFileStillReachesTheScreen) {
  TLifetime life;
  TMemoryScreen screen;
  TLog log(&life, &screen);
  TTempDir dir;
  log.WriteLine(dir / "missing-dir/mail.log", 1, "kept on screen");
  ASSERT_EQ(screen.lines.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-dir"));
}

// A peer's text can carry line ends or terminal controls (a command
// argument, a HELO name, a name from a DNS answer): each becomes visible
// text, so one write stays one line and can't forge another. TAB and
// Shift-JIS bytes pass as they are.
TEST(TLog, ControlBytesInTheTextCantBreakTheLine) {
  TLifetime life;
  TMemoryScreen screen;
  TLog log(&life, &screen);
  TTempDir dir;
  const std::string sjis = "\x93\xfa\x96\x7b";
  std::string text = "SMTP-SERVER < HELO a\r\n[2005/03/17 09:05:07][000001234] forged\x1b[2J\x7f";
  // The length is given because the text begins with a NUL, at which a plain literal would end.
  text += std::string("\0end\t", 5) + sjis;
  // With a fixed date the complete line can be compared. The false time stamp stays in the middle
  // of it, since CR and LF became \x0D\x0A.
  log.WriteLine(dir / "x.log", 1, text, Date(2005, 3, 17));
  const std::string expected =
      "[2005/03/17 00:00:00][000000001] SMTP-SERVER < HELO a\\x0D\\x0A"
      "[2005/03/17 09:05:07][000001234] forged\\x1B[2J\\x7F\\x00end\t" +
      sjis;
  EXPECT_EQ(FileLines(dir / "x.log"), std::vector<std::string>{expected});
  ASSERT_EQ(screen.lines.size(), 1u);
  EXPECT_EQ(screen.lines[0], expected);
}

// Lines of many writers never mix, while the servers run and while they stop.
TEST(TLog, ConcurrentWritersKeepLinesWhole) {
  for (bool alive : {true, false}) {
    TTempDir dir;
    TLifetime life(alive);
    TMemoryScreen screen;
    // The larger limit keeps all 1600 lines on the screen; with the default one it would be
    // cleared on the way.
    TLog log(&life, &screen, 100000);
    TOneLog channel(&log, dir / "mail", 4, 0);
    constexpr int kThreads = 8, kLines = 200;
    std::string payload(3000, 'p');  // longer than one write of a pipe buffer
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i)
          channel.Write(2, static_cast<unsigned>(t), "T" + std::to_string(t) + " " + payload);
      });
    for (auto& th : threads) th.join();
    auto lines = FileLines(dir / "mail.log");
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& line : lines) {
      // 33 is the prefix: 21 characters of bracketed time, 11 of bracketed thread number and a
      // blank. "T" with one digit and another blank follow, so more than ten threads would change
      // the length.
      ASSERT_EQ(line.size(), 33 + 2 + 1 + payload.size()) << line.substr(0, 40);
      EXPECT_EQ(line.substr(line.size() - payload.size()), payload);
    }
    // Equal order in both outputs means that a line's write to the file and to the screen can't be
    // separated by another thread's line.
    EXPECT_EQ(screen.lines, lines);
  }
}

TEST(CurrentThreadNumber, DiffersBetweenThreads) {
  unsigned mine = CurrentThreadNumber();
  unsigned other = 0;
  // The join comes before the comparison, so other is set and read without a race.
  std::thread([&] { other = CurrentThreadNumber(); }).join();
  EXPECT_NE(mine, 0u);
  EXPECT_NE(mine, other);
}

}  // namespace
}  // namespace pelmar
