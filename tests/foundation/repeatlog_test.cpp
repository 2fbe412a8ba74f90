// The first line of a minute written, the rest counted and the count
// written before the next line or at the end.
#include "foundation/repeatlog.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "foundation/logscreen.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

struct TRepeatFixture {
  TLifetime life;
  testing::TKeptScreen screen;
  TLog log{&life, &screen, 1000, false};
  TOneLog channel{&log, "/nonexistent/mail", 1, 0};
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const std::string& line : screen.Lines())
      texts.push_back(line.substr(line.find("] ") + 2));
    return texts;
  }
};

TEST(TRepeatLog, FirstOfAMinuteWrittenTheRestCounted) {
  const auto t0 = TRepeatLog::TClock::time_point{} + 1000s;
  struct Step {
    const char* kind;
    const char* text;
    std::chrono::seconds at;
  } steps[] = {
      {"A failed", "A failed (1)", 0s},   {"A failed", "A failed (2)", 1s},
      {"B failed", "B failed (1)", 2s},   {"A failed", "A failed (3)", 59s},
      {"A failed", "A failed (4)", 60s},  {"A failed", "A failed (5)", 61s},
      {"A failed", "A failed (6)", 200s},
  };
  TRepeatFixture f;
  auto repeat = std::make_unique<TRepeatLog>(f.channel, 1);
  for (const Step& step : steps) repeat->Write(step.kind, step.text, t0 + step.at);
  // A kind of its own, and a minute after the last written line, go out.
  EXPECT_EQ(f.Texts(), (std::vector<std::string>{
                           "A failed (1)",
                           "B failed (1)",
                           "A failed 2 more times within a minute",
                           "A failed (4)",
                           "A failed 1 more time within a minute",
                           "A failed (6)",
                       }));
  repeat->Write("A failed", "A failed (7)", t0 + 201s);
  repeat.reset();
  EXPECT_EQ(f.Texts().back(), "A failed 1 more time within a minute");
  EXPECT_EQ(f.Texts().size(), 7u);
}

}  // namespace
}  // namespace pelmar
