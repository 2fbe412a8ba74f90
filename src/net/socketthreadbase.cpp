// TSocketThreadBase: 300 worker slots and the thread count under one mutex;
// a condition variable tells the shutdown wait of every worker and thread
// that leaves.
#include "net/socketthreadbase.h"

#include <chrono>

#include "net/socketthread.h"

namespace pelmar {

TSocketThreadBase::TSocketThreadBase() = default;

TSocketThreadBase::~TSocketThreadBase() { Shutdown(); }

bool TSocketThreadBase::Register(TSocketThread* worker) {
  std::lock_guard guard(lock_);
  if (shutDown_) return false;
  for (TSocketThread*& w : Workers) {
    if (w == nullptr) {
      w = worker;
      return true;
    }
  }
  return false;
}

bool TSocketThreadBase::Unregister(TSocketThread* worker) {
  std::lock_guard guard(lock_);
  for (TSocketThread*& w : Workers) {
    if (w == worker) {
      w = nullptr;
      changed_.notify_all();
      return true;
    }
  }
  return false;
}

int TSocketThreadBase::WorkerCount() const {
  std::lock_guard guard(lock_);
  int n = 0;
  for (TSocketThread* w : Workers) n += w != nullptr;
  return n;
}

TSocketThreadBase::TAdmit TSocketThreadBase::Admit(uint32_t peer, int port, int perPeer) {
  std::lock_guard guard(lock_);
  if (sessions_ >= kMaxSessions) return TAdmit::kSessionsFull;
  TPeerCount& count = peers_[{peer, port}];
  if (perPeer > 0 && count.Sessions >= perPeer) {
    bool first = !count.Refused;
    count.Refused = true;
    return first ? TAdmit::kPeerFullFirst : TAdmit::kPeerFull;
  }
  ++count.Sessions;
  ++sessions_;
  return TAdmit::kAdmitted;
}

void TSocketThreadBase::Release(uint32_t peer, int port) {
  std::lock_guard guard(lock_);
  auto found = peers_.find({peer, port});
  if (found == peers_.end()) return;
  --sessions_;
  TPeerCount& count = found->second;
  count.Refused = false;
  if (--count.Sessions == 0) peers_.erase(found);
}

int TSocketThreadBase::SessionCount() const {
  std::lock_guard guard(lock_);
  return sessions_;
}

int TSocketThreadBase::ThreadCount() const {
  std::lock_guard guard(lock_);
  return threads_;
}

void TSocketThreadBase::ThreadStarting() {
  std::lock_guard guard(lock_);
  ++threads_;
}

void TSocketThreadBase::ThreadEnded() {
  // Notified under the lock: the moment it is released the registry may be gone.
  std::lock_guard guard(lock_);
  --threads_;
  changed_.notify_all();
}

void TSocketThreadBase::Shutdown() {
  std::unique_lock guard(lock_);
  if (shutDown_) return;
  shutDown_ = true;
  // Workers delete themselves only after taking this lock, so each is valid here.
  for (TSocketThread* w : Workers)
    if (w != nullptr) w->Alive = 0;
  Wake();
  auto anyWorker = [this] {
    for (TSocketThread* w : Workers)
      if (w != nullptr) return true;
    return false;
  };
  while (anyWorker()) {
    changed_.wait_for(guard, std::chrono::milliseconds(kShutdownPollMs));
    if (pump_) {
      guard.unlock();
      pump_();
      guard.lock();
    }
  }
  // The grace lets the threads of the last workers run to their end.
  changed_.wait_for(guard, std::chrono::milliseconds(kShutdownGraceMs),
                    [this] { return threads_ == 0; });
}

}  // namespace pelmar
