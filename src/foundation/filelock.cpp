// `TFileLock`: flock on the settings file, taken again when the file was
// replaced while waiting.
#include "foundation/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

namespace pelmar {

namespace {

// The files this thread holds locked, by device and inode.
thread_local std::vector<std::pair<dev_t, ino_t>> tHeld;

bool HeldHere(dev_t dev, ino_t ino) {
  return std::find(tHeld.begin(), tHeld.end(), std::make_pair(dev, ino)) != tHeld.end();
}

}  // namespace

enum class TFileLock::TTry { kTaken, kBusy, kReplaced, kFailed };

TFileLock::TFileLock(const std::string& path, bool privateFile) {
  using namespace std::chrono;
  const mode_t mode = privateFile ? 0600 : 0644;
  const auto deadline = steady_clock::now() + kWait;
  // Holders keep the lock for milliseconds; the pause grows so that a long
  // wait costs little.
  auto pause = milliseconds(1);
  for (;;) {
    TTry result = TakeOnce(path, mode);
    if (result == TTry::kTaken) {
      locked_ = true;
      return;
    }
    if (result == TTry::kFailed) return;
    const auto now = steady_clock::now();
    if (now >= deadline) return;
    if (result == TTry::kBusy) {
      std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, milliseconds(10));
    }
  }
}

TFileLock::~TFileLock() {
  if (fd_ < 0) return;
  auto held = std::find(tHeld.begin(), tHeld.end(), std::make_pair(dev_, ino_));
  if (held != tHeld.end()) tHeld.erase(held);
  ::close(fd_);  // releases the flock
}

TFileLock::TTry TFileLock::TakeOnce(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return TTry::kFailed;
  struct stat locked;
  if (::fstat(fd, &locked) != 0) {
    ::close(fd);
    return TTry::kFailed;
  }
  if (HeldHere(locked.st_dev, locked.st_ino)) {
    ::close(fd);
    return TTry::kTaken;  // nested: the outer lock holds the file
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK || error == EINTR ? TTry::kBusy : TTry::kFailed;
  }
  // The holder before us may have renamed a new file over the one we waited
  // for: that one is the file to lock now.
  struct stat named;
  if (::stat(path.c_str(), &named) != 0 || named.st_dev != locked.st_dev ||
      named.st_ino != locked.st_ino) {
    ::close(fd);
    return TTry::kReplaced;
  }
  fd_ = fd;
  dev_ = locked.st_dev;
  ino_ = locked.st_ino;
  tHeld.emplace_back(dev_, ino_);
  return TTry::kTaken;
}

}  // namespace pelmar
