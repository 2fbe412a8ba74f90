// Unnamed files made ahead: see unnamedstock.h.
#include "store/unnamedstock.h"

#include <algorithm>

#include "store/storeio.h"

namespace pelmar {

std::atomic<int> TUnnamedStock::kept_{0};

TUnnamedStock::~TUnnamedStock() {
  {
    std::lock_guard guard(lock_);
    closing_ = true;
  }
  fills_.Wait();
  kept_ -= static_cast<int>(files_.size());
}

TStoreFd TUnnamedStock::Take() {
  TStoreFd fd;
  {
    std::lock_guard guard(lock_);
    if (!files_.empty()) {
      fd = std::move(files_.back());
      files_.pop_back();
      --kept_;
    } else {
      wanted_ = std::min(wanted_ + 2, io_->KeptUnnamed());
    }
  }
  if (!fd) fd = TStoreFd(io_, io_->OpenUnnamed(dir_));
  if (!fd) return fd;  // nothing to fill either
  bool start = false;
  {
    std::lock_guard guard(lock_);
    start = fillers_ < kFillers && files_.size() + making_ < wanted_;
    if (start) ++fillers_;
  }
  if (start) fills_.Run([this] { Fill(); });
  return fd;
}

size_t TUnnamedStock::Kept() {
  std::lock_guard guard(lock_);
  return files_.size();
}

bool TUnnamedStock::ClaimOne() {
  // Claimed before the file is made, by all stocks' fillers at once.
  int kept = kept_.load();
  do {
    if (kept >= kMaxFiles) return false;
  } while (!kept_.compare_exchange_weak(kept, kept + 1));
  return true;
}

void TUnnamedStock::Fill() {
  std::unique_lock guard(lock_);
  while (!closing_ && files_.size() + making_ < wanted_ && ClaimOne()) {
    ++making_;
    guard.unlock();
    TStoreFd fd(io_, io_->OpenUnnamed(dir_));
    guard.lock();
    --making_;
    if (!fd) {
      --kept_;
      break;
    }
    files_.push_back(std::move(fd));
  }
  --fillers_;
}

}  // namespace pelmar
