// TInstanceLock: the single-instance rule. An advisory lock on the file
// "pelmar.lock" of the data directory, held while the program runs.
//
//   TInstanceLock(dataDir): opens (creating) the file and tries the lock
//     without waiting. Opened() is false when the file can't be opened;
//     Held() tells whether this process holds the lock, i.e. whether no
//     other copy runs on the same data directory.
#pragma once

#include <string>

namespace pelmar {

class TInstanceLock {
 public:
  explicit TInstanceLock(const std::string& dataDir);
  ~TInstanceLock();
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

  bool Opened() const { return fd_ >= 0; }
  bool Held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace pelmar
