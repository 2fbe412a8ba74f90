// TSocketBase: fixed table of 300 socket slots behind a polling lock that
// gives up once destruction has begun, and an eventfd as the wake-up.
#include "net/socketbase.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "net/socket.h"

namespace pelmar {

TSocketBase::TSocketBase() {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Enabled.Start();
}

TSocketBase::~TSocketBase() {
  Enabled.Stop();
  // No waiter is left to give up (the lock's waits end with Enabled); sockets
  // still here belong to objects that outlive the registry, so they are
  // closed and detached rather than freed.
  auto detach = [](TSocket* s) {
    s->CloseHandle();
    s->Owner = nullptr;
  };
  for (TSocket*& s : Sockets) {
    if (s == nullptr) continue;
    detach(s);
    s = nullptr;
  }
  for (TSocket* s : loose_) detach(s);
  loose_.clear();
  if (wakeFd_ != -1) close(wakeFd_);
}

bool TSocketBase::Register(TSocket* socket) {
  TPollLockGuard guard(lock_, &Enabled);
  if (!guard.Held()) return false;
  for (TSocket*& s : Sockets) {
    if (s == nullptr) {
      s = socket;
      return true;
    }
  }
  return false;
}

bool TSocketBase::Unregister(TSocket* socket) {
  TPollLockGuard guard(lock_, &Enabled);
  if (!guard.Held()) return false;
  for (TSocket*& s : Sockets) {
    if (s == socket) {
      s = nullptr;
      return true;
    }
  }
  return loose_.erase(socket) != 0;
}

bool TSocketBase::Loosen(TSocket* socket) {
  TPollLockGuard guard(lock_, &Enabled);
  if (!guard.Held()) return false;
  for (TSocket*& s : Sockets) {
    if (s == socket) {
      s = nullptr;
      loose_.insert(socket);
      return true;
    }
  }
  return loose_.contains(socket);
}

int TSocketBase::SocketCount() const {
  TPollLockGuard guard(lock_, &Enabled);
  int n = 0;
  for (TSocket* s : Sockets) n += s != nullptr;
  return n;
}

void TSocketBase::Wake() {
  waking_ = 1;
  if (wakeFd_ != -1) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }
}

}  // namespace pelmar
