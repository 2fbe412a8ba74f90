// RFC 822 dates.
#include "foundation/date.h"

#include <cstdlib>

#include "foundation/format.h"

namespace pelmar {

namespace {

// Turns a time, by default the current one, into date text with English names from fixed tables,
// indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), whatever the locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

bool Rfc822Date(std::string& out) { return Rfc822Date(out, std::time(nullptr)); }

bool Rfc822Date(std::string& out, std::time_t when) {
  out.clear();
  std::tm t{};
  if (!localtime_r(&when, &t)) return false;
  long offset = t.tm_gmtoff;  // local minus UTC, daylight saving included
  // The sign is written apart: -1800 seconds gives "-", 0 and 30, so "-0030"; the signed quotient
  // 0 would lose the minus.
  long magnitude = std::labs(offset);
  out = Format("%s, %d %s %4d %02d:%02d:%02d %s%2.2ld%2.2ld", kDays[t.tm_wday], t.tm_mday,
               kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec,
               offset >= 0 ? "+" : "-", magnitude / 3600, magnitude % 3600 / 60);
  return true;
}

}  // namespace pelmar
