// Lines written once a minute with a count of the rest: see repeatlog.h.
#include "foundation/repeatlog.h"

#include "foundation/format.h"
#include "foundation/log.h"

namespace pelmar {

// Takes no lock, so no Write may still be running, and the channel must outlive this object
// because the last counts go to it.
TRepeatLog::~TRepeatLog() {
  for (auto& [kind, tally] : tallies_) WriteCount(kind, tally);
}

void TRepeatLog::WriteCount(const std::string& kind, TTally& tally) {
  if (tally.More == 0) return;
  log_.Write(level_, Format("%s %d more %s within a minute", kind.c_str(), tally.More,
                            tally.More == 1 ? "time" : "times"));
  tally.More = 0;
}

void TRepeatLog::Write(const std::string& kind, const std::string& text, TClock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  auto [it, first] = tallies_.try_emplace(kind, TTally{now, 0});
  TTally& tally = it->second;
  // Lines at 0, 10 and 59 seconds write the first and count two; one at 60 seconds writes that
  // count, then itself, and starts a new minute.
  if (!first && now - tally.Start < kWindow) {
    ++tally.More;
    return;
  }
  WriteCount(kind, tally);
  tally.Start = now;
  log_.Write(level_, text);
}

}  // namespace pelmar
