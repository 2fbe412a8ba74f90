// RFC 3339 dates.
#include "acme/rfc3339.h"

namespace pelmar {

namespace {

// Reads a date by fixed positions and turns it into UTC seconds. ParseRfc3339 takes date and time
// from the first 19 characters through Digits, then an optional fraction, then a zone that must be
// there and must end the text. Digits refuses a field that would run past the end before it reads
// a character of it.
bool Digits(std::string_view text, size_t at, size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<time_t> ParseRfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The length test comes before the first separator is read; 20 is the 19 characters of date and
  // time plus a one-letter zone.
  if (!Digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !Digits(text, 11, 2, hour) || text[13] != ':' ||
      !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second))
    return std::nullopt;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A point needs at least one digit after it. The fraction's value is dropped, not rounded.
    if (at == digits) return std::nullopt;
  }
  long offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int hours, minutes;
    if (!Digits(text, at + 1, 2, hours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !Digits(text, at + 4, 2, minutes))
      return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
    // 12:00:00+09:00 has offset 32400 and becomes 03:00:00 UTC.
    offset = (hours * 60L + minutes) * 60L * (text[at] == '+' ? 1 : -1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm takes the fields as UTC, whatever time zone the machine is set to; mktime would not.
  return timegm(&tm) - offset;
}

}  // namespace pelmar
