#include "acme/renewal.h"

#include <gtest/gtest.h>

#include "acme/rfc3339.h"

namespace pelmar {
namespace {

TEST(Renewal, AtAThirdOfTheLifetimeLeftOrInTheCasWindow) {
  TCertificateInfo info;
  info.NotBefore = 1000;
  info.NotAfter = 1000 + 90 * kDay;
  EXPECT_EQ(RenewalTime(info, std::nullopt, 0.5), 1000 + 60 * kDay);
  const TRenewalWindow window{5000, 7000};
  EXPECT_EQ(RenewalTime(info, window, 0.0), 5000);
  EXPECT_EQ(RenewalTime(info, window, 0.5), 6000);
  EXPECT_EQ(RenewalTime(info, window, 0.999), 6998);
}

TEST(Renewal, RetriesDoubleUpToADay) {
  const struct {
    int failures;
    long first, delay;
  } cases[] = {{1, 60, 60}, {2, 60, 120}, {5, 60, 960}, {20, 60, kDay}, {1, 0, 1}, {3, 1, 4}};
  for (const auto& c : cases)
    EXPECT_EQ(RetryDelay(c.failures, c.first), c.delay) << c.failures << " " << c.first;
}

TEST(Rfc3339, ReadsTheFormsAcmeWrites) {
  const struct {
    const char* text;
    std::optional<time_t> time;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-01-02T03:04:05Z", 1735787045},
      {"2025-01-02T03:04:05.123456Z", 1735787045},
      {"2025-01-02T04:04:05+01:00", 1735787045},
      {"2025-01-02t03:04:05z", 1735787045},
      {"2025-01-02T03:04:05", std::nullopt},
      {"2025-13-02T03:04:05Z", std::nullopt},
      {"2025-01-02T03:04:05Zjunk", std::nullopt},
      {"2025-01-02T03:04:05.Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRfc3339(c.text), c.time) << c.text;
}

}  // namespace
}  // namespace pelmar
