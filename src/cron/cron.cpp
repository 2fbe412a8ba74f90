// Reading and checking the time-of-day schedule.
#include "cron/cron.h"

#include <cstdlib>

#include "foundation/file.h"
#include "foundation/format.h"

namespace pelmar {

namespace {

// Reads a list of local times from a file once, at construction, and tells a polling caller when
// one of them has come. Lines that can't be used are noted as problems and don't stop the reading.
// Check compares only the current minute with the list, so a time that passes between two calls is
// not made up for: the caller has to ask at least once a minute.
int ParseNumber(const std::string& text) {
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

// Whether the text is a number from 0 to `max`, with blanks around it.
bool InRange(const std::string& text, int max) {
  const size_t first = text.find_first_not_of(" \t");
  const size_t last = text.find_last_not_of(" \t");
  // Blanks lie outside first and last, so one or two digits are allowed: " 07 " passes, "007" does
  // not, and ParseNumber can't overflow on what gets through.
  if (first == std::string::npos || last - first > 1) return false;
  for (size_t i = first; i <= last; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return ParseNumber(text) <= max;
}

}  // namespace

TCron::TCron(const std::string& directory, TClock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::time(nullptr); };
  const std::string path = directory + "Cron.conf";
  TFile file(path, TFile::kSmallBuffer, TFile::kRead);
  std::string line;
  while (file.ReadLine(line, TFile::kLineCapacity)) {
    // The remark is cut before anything is checked, so a line such as "# 12:00" counts as blank
    // and gives no problem.
    line = line.substr(0, line.find('#'));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const size_t colon = line.find(':');
    const bool blank = line.find_first_not_of(" \t") == std::string::npos;
    if (!blank && (colon == std::string::npos || Times.size() >= kMaxTimes)) {
      Problems.push_back({path, file.LineNumber(),
                          colon == std::string::npos ? "no hh:mm; the line is skipped"
                                                     : "more than 200 times; the line is skipped"});
      continue;
    }
    if (colon == std::string::npos) continue;
    const std::string hour = line.substr(0, colon), minute = line.substr(colon + 1);
    if (!InRange(hour, 23) || !InRange(minute, 59))
      Problems.push_back({path, file.LineNumber(), line + ": no time of day; it never comes"});
    Times.push_back({ParseNumber(hour), ParseNumber(minute)});
  }
}

bool TCron::Check() {
  std::time_t now = clock_();
  std::tm local{};
  if (!localtime_r(&now, &local)) return false;
  std::time_t minute = now - local.tm_sec;
  for (int i = 0; i < Count(); ++i) {
    // firedMinute_ is a full time, not just hh:mm, so the entry that fired today at 12:30 is free
    // to fire tomorrow at 12:30.
    if (i == lastFired_ && minute == firedMinute_) continue;
    if (Times[i].Hour == local.tm_hour && Times[i].Minute == local.tm_min) {
      lastFired_ = i;
      firedMinute_ = minute;
      return true;
    }
  }
  return false;
}

std::string TCron::TimesText() const {
  std::string text;
  for (const TTime& t : Times) text += Format("%2.2d:%2.2d ", t.Hour, t.Minute);
  return text;
}

}  // namespace pelmar
