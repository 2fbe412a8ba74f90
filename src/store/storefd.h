// `TStoreFd`: an open file of the store, closed through its `TStoreIo` when
// it goes, so that a test's disk sees every close and no path leaks one.
//
//   TStoreFd(io, fd): owns `fd` (-1: none). Get(): the descriptor, -1 when
//     there is none.
//   Close(): closes it now; false when the close failed (a write the disk
//     refused may show only there) or there was none.
#pragma once

#include <utility>

#include "store/storeio.h"

namespace pelmar {

class TStoreFd {
 public:
  TStoreFd() = default;
  TStoreFd(TStoreIo* io, int fd) : io_(io), fd_(fd) {}
  TStoreFd(TStoreFd&& other) noexcept : io_(other.io_), fd_(std::exchange(other.fd_, -1)) {}
  TStoreFd& operator=(TStoreFd&& other) noexcept {
    if (this != &other) {
      Close();
      io_ = other.io_;
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  TStoreFd(const TStoreFd&) = delete;
  TStoreFd& operator=(const TStoreFd&) = delete;
  ~TStoreFd() { Close(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  bool Close() {
    if (fd_ < 0) return false;
    return io_->Close(std::exchange(fd_, -1)) == 0;
  }

 private:
  TStoreIo* io_ = nullptr;
  int fd_ = -1;
};

}  // namespace pelmar
