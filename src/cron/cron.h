// The time-of-day schedule ("Cron.conf"): fixed times at which queue
// processing and auto-receive run instead of their intervals.
//
//   TCron(directory[, clock]): reads directory + "Cron.conf"; a missing or
//     unreadable file gives an empty schedule. `Problems` gets every line
//     that is skipped or names no time of day (such as 99:99, which never
//     comes); the schedule keeps those as they are.
//   Check(): true when an entry matches the current local hour and minute;
//     the entry that fired last is skipped while its minute lasts.
//   TimesText(): every entry as "hh:mm " (for the start log).
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "foundation/conf.h"

namespace pelmar {

class TCron {
 public:
  static constexpr int kMaxTimes = 200;

  struct TTime {
    int Hour;
    int Minute;
  };
  // Gives the current time; the local time of the system clock unless a test
  // sets its own.
  using TClock = std::function<std::time_t()>;

  explicit TCron(const std::string& directory, TClock clock = {});

  bool Check();
  std::string TimesText() const;

  int Count() const { return static_cast<int>(Times.size()); }
  bool Present() const { return !Times.empty(); }

  std::vector<TTime> Times;
  std::vector<TConfProblem> Problems;

 private:
  TClock clock_;
  int lastFired_ = -1;
  std::time_t firedMinute_ = 0;  // start of the minute in which lastFired_ fired
};

}  // namespace pelmar
