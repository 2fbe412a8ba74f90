// Shared directory syncs: see dirsync.h.
#include "store/dirsync.h"

#include "store/storeio.h"

namespace pelmar {

bool TDirSync::Sync(TStoreIo* io, const std::string& dir) {
  std::unique_lock<std::mutex> guard(lock_);
  const uint64_t ticket = ++asked_;
  while (synced_ < ticket) {
    if (running_) {
      // That sync may have begun before this caller's entries were made.
      ended_.wait(guard);
      continue;
    }
    running_ = true;
    const uint64_t covers = asked_;
    guard.unlock();
    const bool ok = io->SyncDir(dir);
    guard.lock();
    running_ = false;
    if (ok && covers > synced_) synced_ = covers;
    ended_.notify_all();
    if (!ok) return false;
  }
  return true;
}

uint64_t TDirSync::Asked() {
  std::lock_guard<std::mutex> guard(lock_);
  return asked_;
}

}  // namespace pelmar
