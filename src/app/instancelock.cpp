// The engine lock on "pelmar.lock".
#include "app/instancelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/format.h"

namespace pelmar {

const char kSecondCopyRefused[] = "２重起動は禁止されています。";

int LockHolder(const std::string& dataDir) {
  struct stat info {};
  if (::stat((dataDir + "pelmar.lock").c_str(), &info) != 0) return -1;
  // Spelled as the lock table prints it, hexadecimal device numbers and a decimal inode: device
  // 8:1 with inode 1234 gives 08:01:1234.
  std::string device = Format("%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                              static_cast<unsigned long long>(info.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF"; waiters have "->".
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, pid, file;
    // A waiter's arrow shifts its fields by one, so kind reads "->" and the line can't match.
    fields >> number >> kind >> advisory >> mode >> pid >> file;
    if (kind == "FLOCK" && file == device) return std::atoi(pid.c_str());
  }
  return -1;
}

TInstanceLock::TInstanceLock(std::string dataDir) : path_(std::move(dataDir) + "pelmar.lock") {}

TInstanceLock::~TInstanceLock() { Release(); }

bool TInstanceLock::Take() {
  // A second open would conflict with this object's own lock and report false.
  if (fd_ >= 0) return true;
  // O_CLOEXEC keeps a program started from here from inheriting the descriptor and holding the
  // lock after Release.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

// The file itself stays, so its existence doesn't mean that the lock is held.
void TInstanceLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing releases the lock
  fd_ = -1;
}

}  // namespace pelmar
