// The plain system calls behind `TStoreIo`, and the helpers built on them.
#include "store/storeio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace pelmar {

int TStoreIo::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t TStoreIo::Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

ssize_t TStoreIo::PWrite(int fd, const void* data, size_t size, off_t offset) {
  return ::pwrite(fd, data, size, offset);
}

int TStoreIo::Fsync(int fd) { return ::fsync(fd); }

int TStoreIo::Fdatasync(int fd) { return ::fdatasync(fd); }

void TStoreIo::StartWrite(int fd) {
  // Only a hint: the syncs that follow are what makes the data durable.
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int TStoreIo::Close(int fd) { return ::close(fd); }

int TStoreIo::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}

int TStoreIo::Link(int fd, const std::string& to) {
  // Through /proc: naming a file by its handle alone needs a privilege.
  const std::string open = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, open.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
}

int TStoreIo::Unlink(const std::string& path) { return ::unlink(path.c_str()); }

int TStoreIo::MkDir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }

double TStoreIo::Now() {
  using namespace std::chrono;
  return static_cast<double>(
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

size_t TStoreIo::KeptUnnamed() { return 16; }

int TStoreIo::OpenUnnamed(const std::string& dir) {
  static const bool proc = ::access("/proc/self/fd", F_OK) == 0;
  if (!proc) {
    errno = EOPNOTSUPP;
    return -1;
  }
  int fd = Open(dir, O_TMPFILE | O_RDWR, 0600);
  // Older kernels take the flag for O_DIRECTORY, some file systems refuse it.
  if (fd < 0 && (errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
  return fd;
}

bool TStoreIo::WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = Write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool TStoreIo::SyncDir(const std::string& dir) {
  int fd = Open(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  bool ok = Fsync(fd) == 0;
  return Close(fd) == 0 && ok;
}

bool TStoreIo::MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Create each missing level from the top down.
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    std::string part = dir.substr(0, pos);
    if (!part.empty() && MkDir(part, 0700) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos || pos + 1 >= dir.size()) break;
  }
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TStoreIo& TStoreIo::System() {
  static TStoreIo io;
  return io;
}

}  // namespace pelmar
