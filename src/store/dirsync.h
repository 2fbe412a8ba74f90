// `TDirSync`: the syncs of one box directory, shared between the commits
// that wait for them at the same time.
//
// A directory sync makes durable every entry made in the directory before
// it began. Sync() therefore waits for the next sync to begin after the call
// and end: of many sessions committing into one box at once, one syncs the
// directory and the others take its result, so the disk's flush rate, not
// the number of sessions, bounds the commits. A failed sync fails its own
// caller; the others waiting try again with a sync of their own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace pelmar {

class TStoreIo;

class TDirSync {
 public:
  // Makes every entry made in `dir` before the call durable; false when
  // the sync failed.
  bool Sync(TStoreIo* io, const std::string& dir);
  // How many calls of Sync have begun.
  uint64_t Asked();

 private:
  std::mutex lock_;
  std::condition_variable ended_;
  uint64_t asked_ = 0;   // callers so far, numbered from 1
  uint64_t synced_ = 0;  // every caller up to this number is covered
  bool running_ = false;
};

}  // namespace pelmar
