// The single-instance lock on "pelmar.lock".
#include "app/instancelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace pelmar {

TInstanceLock::TInstanceLock(const std::string& dataDir) {
  fd_ = ::open((dataDir + "pelmar.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

TInstanceLock::~TInstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace pelmar
