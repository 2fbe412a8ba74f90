// `TFileLock`: flock on the lock file of the directory of a settings file.
#include "foundation/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace pelmar {

namespace {

// The lock files this thread holds, by device and inode.
thread_local std::vector<std::pair<dev_t, ino_t>> tHeld;

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The directory whose entry a rename of `path` replaces.
std::string LockedDirectory(const std::string& path) {
  std::string target = path;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    target = resolved;
    std::free(resolved);
  }
  return DirectoryOf(target);
}

}  // namespace

TFileLock::TFileLock(const std::string& path) {
  using namespace std::chrono;
  // Readable by everyone: a flock needs only a descriptor open for reading,
  // and an administrator's process must not lock the service out.
  const std::string lockPath = LockedDirectory(path) + "/" + kLockName;
  fd_ = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  if (std::find(tHeld.begin(), tHeld.end(), key) != tHeld.end()) {
    ::close(fd_);
    fd_ = -1;
    locked_ = true;  // nested: the outer lock holds the file
    return;
  }
  const auto deadline = steady_clock::now() + kWait;
  // Holders keep the lock for milliseconds; the pause grows so that a long
  // wait costs little.
  auto pause = milliseconds(1);
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    const auto now = steady_clock::now();
    if ((error != EWOULDBLOCK && error != EINTR) || now >= deadline) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, milliseconds(10));
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  tHeld.push_back(key);
  locked_ = true;
}

TFileLock::~TFileLock() {
  if (fd_ < 0) return;
  auto held = std::find(tHeld.begin(), tHeld.end(), std::make_pair(dev_, ino_));
  if (held != tHeld.end()) tHeld.erase(held);
  ::close(fd_);  // releases the flock
}

}  // namespace pelmar
