/*
 * Checks the mail date text for fixed moments in several time zones, and its shape for the current
 * time. The zone comes from the process-wide TZ variable, so each case holds a TZone while it
 * formats.
 */
#include "foundation/date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace pelmar {
namespace {

// Sets TZ for one test and restores it afterwards.
class TZone {
 public:
  explicit TZone(const char* zone) {
    // The old value is copied first, because setenv can invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TZone() {
    if (old_.empty()) ::unsetenv("TZ");
    else ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

constexpr std::time_t kJuly2005 = 1120912496;     // Sat, 9 Jul 2005 12:34:56 UTC
constexpr std::time_t kJanuary2026 = 1767603787;  // Mon, 5 Jan 2026 09:03:07 UTC

TEST(Rfc822Date, ZonesWithAndWithoutDaylightSaving) {
  // POSIX zone strings count westward, so JST-9 is +0900. Newfoundland in July is 3:30 behind less
  // one hour of daylight saving: 12:34:56 UTC becomes 10:04:56 -0230.
  struct {
    const char* zone;
    std::time_t when;
    const char* text;
  } cases[] = {
      {"UTC0", kJanuary2026, "Mon, 5 Jan 2026 09:03:07 +0000"},
      {"JST-9", kJanuary2026, "Mon, 5 Jan 2026 18:03:07 +0900"},
      {"EST5EDT,M3.2.0,M11.1.0", kJuly2005, "Sat, 9 Jul 2005 08:34:56 -0400"},
      {"EST5EDT,M3.2.0,M11.1.0", kJanuary2026, "Mon, 5 Jan 2026 04:03:07 -0500"},
      {"IST-5:30", kJanuary2026, "Mon, 5 Jan 2026 14:33:07 +0530"},
      {"NST3:30NDT,M3.2.0,M11.1.0", kJuly2005, "Sat, 9 Jul 2005 10:04:56 -0230"},
  };
  for (const auto& c : cases) {
    TZone zone(c.zone);
    std::string text;
    ASSERT_TRUE(Rfc822Date(text, c.when)) << c.zone;
    EXPECT_EQ(text, c.text) << c.zone;
  }
}

TEST(Rfc822Date, NowHasTheFixedShape) {
  TZone zone("UTC0");
  std::string text;
  ASSERT_TRUE(Rfc822Date(text));
  EXPECT_TRUE(text.ends_with(" +0000")) << text;
  EXPECT_EQ(text[3], ',');
}

}  // namespace
}  // namespace pelmar
