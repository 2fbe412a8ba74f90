// Dates of messages for IMAP: see imapdate.h.
#include "imapd/imapdate.h"

#include <strings.h>

#include <cctype>
#include <cstdio>

#include "imapd/imapparser.h"

namespace pelmar {

namespace {

// The position is the month number of std::tm, from 0; InternalDate and MonthOf both rely on this
// order.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int MonthOf(std::string_view name) {
  for (int i = 0; i < 12; ++i)
    if (SameWord(name, kMonths[i])) return i;
  return -1;
}

// A calendar time of broken-down fields, `mon` from 0.
std::tm CalendarTime(int year, int mon, int day, int hour, int minute, int second) {
  // The other fields stay zero, tm_isdst among them, so a caller that goes on to mktime sets that
  // one itself.
  std::tm tm{};
  tm.tm_mday = day;
  tm.tm_mon = mon;
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return tm;
}

}  // namespace

std::string InternalDate(int64_t when) {
  std::time_t t = static_cast<std::time_t>(when);
  std::tm local{};
  localtime_r(&t, &local);
  long offset = local.tm_gmtoff / 60;
  // The sign is taken off before the division, or the remainder would be negative as well. An
  // offset of -12600 seconds is -210 minutes and prints as "-0330".
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char text[64];
  std::snprintf(text, sizeof text, "%02d-%s-%04d %02d:%02d:%02d %c%02ld%02ld", local.tm_mday,
                kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, sign, offset / 60, offset % 60);
  return text;
}

std::optional<int64_t> ParseImapDate(std::string_view text) {
  int day, year, hour = 0, minute = 0, second = 0, zone = 0;
  char month[4] = {};
  char sign = 0;
  std::string s(text);
  int used = 0;
  // %n isn't counted among the 8 conversions; it stores how much was read, and comparing that with
  // the size refuses trailing text. %2d skips leading blanks, so a day padded with a space is read
  // too.
  bool withTime = std::sscanf(s.c_str(), "%2d-%3[A-Za-z]-%4d %2d:%2d:%2d %c%4d%n", &day, month,
                              &year, &hour, &minute, &second, &sign, &zone, &used) == 8 &&
                  used == static_cast<int>(s.size()) && (sign == '+' || sign == '-');
  if (!withTime) {
    used = 0;
    if (std::sscanf(s.c_str(), "%2d-%3[A-Za-z]-%4d%n", &day, month, &year, &used) != 3 ||
        used != static_cast<int>(s.size()))
      return std::nullopt;
  }
  int mon = MonthOf(month);
  // Second 60 is allowed for a leap second; timegm carries it into the next minute.
  if (mon < 0 || day < 1 || day > 31 || year < 1900 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::tm tm = CalendarTime(year, mon, day, hour, minute, second);
  if (!withTime) {
    // A date alone means midnight in local time; -1 lets mktime find out whether summer time holds
    // on that day.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
  }
  const int64_t utc = static_cast<int64_t>(timegm(&tm));
  // The zone is hours and minutes in decimal digits: 0530 gives 5 * 3600 + 30 * 60 = 19800
  // seconds. East of UTC the local clock is ahead, so "+" is subtracted: 12:00 +0530 is 06:30 UTC.
  const int offset = (zone / 100) * 3600 + (zone % 100) * 60;
  return sign == '+' ? utc - offset : utc + offset;
}

namespace {

// The date and time a Date field writes (its zone's offset in seconds
// apart).
bool ReadHeaderDate(std::string_view text, std::tm& tm, int& offset) {
  std::string s(text);
  // The day name is optional.
  if (size_t comma = s.find(','); comma != std::string::npos) s = s.substr(comma + 1);
  int day, year, hour = 0, minute = 0, second = 0;
  char month[4] = {}, zone[8] = {};
  int n = std::sscanf(s.c_str(), " %d %3s %d %d:%d:%d %7s", &day, month, &year, &hour, &minute,
                      &second, zone);
  if (n < 5) {
    second = 0;
    n = std::sscanf(s.c_str(), " %d %3s %d %d:%d %7s", &day, month, &year, &hour, &minute, zone);
    if (n < 5) return false;
  }
  int mon = MonthOf(month);
  if (mon < 0 || day < 1 || day > 31) return false;
  // Short years: 49 becomes 2049, 50 becomes 1950 and 103 becomes 2003.
  if (year < 50) year += 2000;
  else if (year < 1000) year += 1900;
  tm = CalendarTime(year, mon, day, hour, minute, second);
  offset = 0;
  // Only a numeric zone sets the offset; with a zone given by name it stays 0. "-0800" gives
  // -28800.
  if ((zone[0] == '+' || zone[0] == '-') && std::isdigit(static_cast<unsigned char>(zone[1]))) {
    int z = std::atoi(zone + 1);
    offset = (z / 100) * 3600 + (z % 100) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  return true;
}

int64_t DayOfDate(std::tm tm) {
  // With the time at zero, timegm, which knows no zone or summer time, gives an exact multiple of
  // 86400, also before 1970. 2 January 1970 is day 1.
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return static_cast<int64_t>(timegm(&tm)) / 86400;
}

}  // namespace

std::optional<int64_t> ParseHeaderDate(std::string_view text) {
  std::tm tm{};
  int offset = 0;
  if (!ReadHeaderDate(text, tm, offset)) return std::nullopt;
  // The offset carries its sign, so one subtraction serves both directions: 10:00 +0200 is 08:00
  // UTC.
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

std::optional<int64_t> HeaderDay(std::string_view text) {
  std::tm tm{};
  int offset = 0;
  if (!ReadHeaderDate(text, tm, offset)) return std::nullopt;
  // The offset is left out on purpose of the day as written: 1 January 23:30:00 -0500 counts as 1
  // January, though it is the 2nd in UTC.
  return DayOfDate(tm);
}

int64_t LocalDay(int64_t when) {
  std::time_t t = static_cast<std::time_t>(when);
  std::tm local{};
  localtime_r(&t, &local);
  // The day in the zone of this process, numbered as in HeaderDay, so the two can be compared.
  return DayOfDate(local);
}

}  // namespace pelmar
