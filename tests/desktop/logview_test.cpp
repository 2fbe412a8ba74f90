// The log view as the log's screen: lines written from several threads reach
// the view whole and in the 301-line rule, without the writers waiting for
// the window thread; CP932 lines are shown as Unicode.
#include "desktop/logview.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QWidget>
#include <thread>
#include <vector>

#include "desktop/formtest.h"
#include "foundation/cp932.h"
#include "foundation/lifetime.h"
#include "foundation/tempdir.h"

namespace pelmar {
namespace {

using test::ProcessUntil;

class LogViewTest : public ::testing::Test {
 protected:
  QWidget window_;
  TLogView view_{&window_};
  TLifetime life_;
  TLog log_{&life_, &view_, TLog::kScreenLimit};
  testing::TTempDir dir_;
};

TEST_F(LogViewTest, The302ndLineClearsTheViewAndBecomesItsOnlyLine) {
  for (int i = 1; i <= 301; ++i) log_.WriteLine(dir_ / "mail.log", 7, "line " + std::to_string(i));
  EXPECT_EQ(view_.Count(), 301);
  ASSERT_TRUE(ProcessUntil([&] { return view_.Lines().size() == 301; }));
  log_.WriteLine(dir_ / "mail.log", 7, "line 302");
  EXPECT_EQ(view_.Count(), 1);
  ASSERT_TRUE(ProcessUntil([&] { return view_.Lines().size() == 1; }));
  EXPECT_TRUE(view_.Lines()[0].endsWith("line 302"));
}

TEST_F(LogViewTest, LinesOfSeveralThreadsArriveWholeWithoutWaitingForTheWindow) {
  constexpr int kThreads = 4, kLines = 200;
  // The writers finish while the window thread is not serving events.
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i)
        log_.WriteLine(dir_ / "mail.log", CurrentThreadNumber(),
                       "SMTP-SERVER writer " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& writer : writers) writer.join();
  // 800 lines: cleared after 301 and after 602, 198 remain.
  constexpr int kKept = (kThreads * kLines - 1) % 301 + 1;
  EXPECT_EQ(view_.Count(), kKept);
  ASSERT_TRUE(ProcessUntil([&] { return view_.Lines().size() == kKept; }));
  QRegularExpression whole(
      R"(^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\]\[\d{9,}\] SMTP-SERVER writer \d line \d+$)");
  for (const QString& line : view_.Lines())
    EXPECT_TRUE(whole.match(line).hasMatch()) << line.toStdString();
  EXPECT_FALSE(testing::ReadAll(dir_ / "mail.log").empty());
}

TEST_F(LogViewTest, ClearEmptiesTheViewAndShiftJisIsShownAsUnicode) {
  log_.WriteLine(dir_ / "mail.log", 1, "old");
  view_.Clear();
  EXPECT_EQ(view_.Count(), 0);
  log_.WriteLine(dir_ / "mail.log", 1, *Utf8ToCp932("ALIASES 日本語"));
  ASSERT_TRUE(ProcessUntil([&] { return view_.Lines().size() == 1; }));
  EXPECT_TRUE(view_.Lines()[0].endsWith(QStringLiteral("ALIASES 日本語")));
  // Bytes that are no CP932 text are kept visible.
  EXPECT_EQ(DisplayText("\x80\xff"), QString::fromLatin1("\x80\xff"));
  EXPECT_EQ(SystemText(QStringLiteral("日本語")), *Utf8ToCp932("日本語"));
}

TEST_F(LogViewTest, OpensOnTheLatestLinesFromTheirStart) {
  // Lines wider than the view, written while the window is hidden.
  window_.resize(300, 120);
  view_.Widget()->setGeometry(0, 0, 300, 120);
  for (int i = 0; i < 40; ++i)
    log_.WriteLine(dir_ / "mail.log", 7,
                   "SMTP-SERVER line " + std::to_string(i) + " " + std::string(200, 'x'));
  ASSERT_TRUE(ProcessUntil([&] { return view_.Lines().size() == 40; }));
  window_.show();
  QScrollBar* across = view_.Widget()->horizontalScrollBar();
  QScrollBar* down = view_.Widget()->verticalScrollBar();
  // The date and the service name of every line are in sight, and the
  // newest lines are shown, also as more arrive.
  auto newestFromTheStart = [&] {
    return down->maximum() > 0 && across->maximum() > 0 && across->value() == 0 &&
           down->value() == down->maximum();
  };
  EXPECT_TRUE(ProcessUntil(newestFromTheStart, 2000))
      << across->value() << " " << down->value() << "/" << down->maximum();
  log_.WriteLine(dir_ / "mail.log", 7, "SMTP-SERVER last " + std::string(200, 'y'));
  ASSERT_TRUE(ProcessUntil([&] { return view_.Lines().size() == 41; }));
  EXPECT_TRUE(ProcessUntil(newestFromTheStart, 2000))
      << across->value() << " " << down->value() << "/" << down->maximum();
}

}  // namespace
}  // namespace pelmar
