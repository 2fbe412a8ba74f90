// Per-path locks of file appends.
#include "mail/appendlocks.h"

namespace pelmar {

std::mutex& TAppendLocks::Lock(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  auto& entry = locks_[path];
  if (!entry) entry = std::make_unique<std::mutex>();
  return *entry;
}

}  // namespace pelmar
