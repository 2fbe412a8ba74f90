// `TFileLock`: one writer at a time for a settings or list file, across the
// threads of this process and across processes (the engine, the settings
// dialogs and the administration verbs of another process alike).
//
// The lock is an advisory lock (flock) on the file itself, created empty when
// it is missing, as a read would. Writers replace the file by renaming a new
// copy over it, so a lock taken on a file that was replaced meanwhile is
// given up and taken again on the file the path names now. A thread that
// already holds the lock of a file may lock it again: the inner lock shares
// the outer one, so a read-modify-write can hold the lock around a `TFile`
// write, which takes the same lock.
//
// One rewrite per lock: after the holder's rename, a newcomer may lock the
// new file while the holder still holds the old one.
//
//   TFileLock(path, privateFile): waits at most kWait for the lock.
//     `privateFile`: a missing file is created with mode 0600.
//   Locked(): whether the lock is held; false after the wait ran out, or when
//     the file can't be opened.
//   The destructor releases it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace pelmar {

class TFileLock {
 public:
  // Writers hold the lock for one rewrite of a small file; a wait this long
  // means a writer hangs, and the caller reports a failed write.
  static constexpr std::chrono::milliseconds kWait{5000};

  explicit TFileLock(const std::string& path, bool privateFile = false);
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

  bool Locked() const { return locked_; }

 private:
  enum class TTry;
  TTry TakeOnce(const std::string& path, mode_t mode);

  int fd_ = -1;  // -1 for a nested lock: the outer one holds the file
  bool locked_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace pelmar
