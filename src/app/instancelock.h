// TInstanceLock: the engine lock of a data directory. An advisory lock on
// the file "pelmar.lock" there, held by whatever runs the servers (the
// headless program, or the window while its servers run), so that two
// engines never work the same boxes and queue. A window without servers of
// its own (beside the running service) takes no lock.
//
//   TInstanceLock(dataDir): takes nothing yet.
//   Take(): tries the lock without waiting; true when this object holds it
//     (now or already), false when another engine holds it or the file
//     can't be opened.
//   Release(): gives the lock up (also at destruction).
#pragma once

#include <string>

namespace pelmar {

// The refusal of a second engine on a data directory in use (UTF-8); the
// program then ends with exit code -1.
extern const char kSecondCopyRefused[];

// The process holding the lock of the data directory (ending in '/'), as
// the system's lock table names it, or -1.
int LockHolder(const std::string& dataDir);

class TInstanceLock {
 public:
  explicit TInstanceLock(std::string dataDir);
  ~TInstanceLock();
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

  bool Take();
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace pelmar
