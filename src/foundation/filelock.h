// `TFileLock`: one writer at a time for the settings and list files of a
// directory, across the threads of this process and across processes (the
// engine, the settings dialogs and the administration verbs of another
// process alike).
//
// The lock is an advisory lock (flock) on the file "pelmar.write.lock" in the
// directory that holds the file (the directory of its target when the path
// is a symbolic link). Writers replace a file by renaming a new copy over
// it, so a lock on the file itself would be left behind on the replaced
// copy, and a missing file has nothing to lock; the lock file stays. Writes
// of settings files are short and rare, so one lock for all files of a
// directory costs nothing worth a lock file beside each. A thread that
// already holds the lock may lock again: the inner lock shares the outer
// one, so a read-modify-write can hold the lock around a `TFile` write,
// which takes the same lock.
//
//   TFileLock(path): waits at most kWait for the lock of the directory of
//     `path`, creating the lock file when it is missing.
//   Locked(): whether the lock is held; false after the wait ran out, or when
//     the lock file can't be opened.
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
  static constexpr const char* kLockName = "pelmar.write.lock";

  explicit TFileLock(const std::string& path);
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

  bool Locked() const { return locked_; }

 private:
  int fd_ = -1;  // -1 for a nested lock: the outer one holds the lock file
  bool locked_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace pelmar
