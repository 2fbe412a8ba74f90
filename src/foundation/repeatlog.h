// TRepeatLog: lines that a peer can make the system write without bound (a
// flood of failed TLS handshakes). Per kind of line, the first of a minute is
// written as it is and the others of that minute are only counted; the count
// goes out before the next line written after the minute, and when the
// tally ends, so that nothing goes unreported.
//
//   Write(kind, text, now): `kind` is the start of the line that the count
//     line repeats: "<kind> <n> more times within a minute".
//     `now` is given by tests; the steady clock by default.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace pelmar {

class TOneLog;

class TRepeatLog {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};

  TRepeatLog(TOneLog& log, int level) : log_(log), level_(level) {}
  ~TRepeatLog();
  TRepeatLog(const TRepeatLog&) = delete;
  TRepeatLog& operator=(const TRepeatLog&) = delete;

  void Write(const std::string& kind, const std::string& text,
             TClock::time_point now = TClock::now());

 private:
  struct TTally {
    TClock::time_point Start;  // when the last written line went out
    int More = 0;              // lines counted since
  };
  void WriteCount(const std::string& kind, TTally& tally);

  TOneLog& log_;
  int level_;
  std::mutex lock_;
  std::map<std::string, TTally> tallies_;
};

}  // namespace pelmar
