// Reading and checking the time-of-day schedule.
#include "cron/cron.h"

#include <cstdlib>

#include "foundation/file.h"
#include "foundation/format.h"

namespace pelmar {

namespace {

// Reads hour:minute lines into Times once, at construction; each later Check compares them with
// the local time that the clock gives. Check records the entry that fired and the start of its
// minute, so a further poll within that minute passes over this entry and goes on to the others.
// Numbers are read leniently: text without digits counts as 0.
int ParseNumber(const std::string& text) {
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

TCron::TCron(const std::string& directory, TClock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::time(nullptr); };
  TFile file(directory + "Cron.conf", TFile::kSmallBuffer, TFile::kRead);
  std::string line;
  while (file.ReadLine(line, TFile::kLineCapacity)) {
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (Times.size() >= kMaxTimes) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    Times.push_back({ParseNumber(line.substr(0, colon)), ParseNumber(line.substr(colon + 1))});
  }
}

bool TCron::Check() {
  std::time_t now = clock_();
  std::tm local{};
  if (!localtime_r(&now, &local)) return false;
  // The start of the minute stands for the minute: 12:30:05 and 12:30:50 give the same value,
  // 12:30 on the next day another.
  std::time_t minute = now - local.tm_sec;
  for (int i = 0; i < Count(); ++i) {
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
