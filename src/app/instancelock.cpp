// The engine lock on "pelmar.lock".
#include "app/instancelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace pelmar {

const char kSecondCopyRefused[] = "２重起動は禁止されています。";

TInstanceLock::TInstanceLock(std::string dataDir) : path_(std::move(dataDir) + "pelmar.lock") {}

TInstanceLock::~TInstanceLock() { Release(); }

bool TInstanceLock::Take() {
  if (fd_ >= 0) return true;
  // The file stays in place after Release, since the lock belongs to the open descriptor and not
  // to the file's existence. O_CLOEXEC keeps a program started from this one from inheriting the
  // descriptor and holding the lock on.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void TInstanceLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing releases the lock
  fd_ = -1;
}

}  // namespace pelmar
