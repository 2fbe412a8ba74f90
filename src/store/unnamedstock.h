// `TUnnamedStock`: unnamed files of one box directory, made ahead of the
// copies that take them.
//
// Every copy takes two new files (text and record). Making one is a system
// call that mostly costs little, but ext4 without a journal walks past
// every inode freed in the last minutes before it hands out a new one, so
// after a batch of removals (POP3 clients, delivered queue entries) each
// new file can take a third of a millisecond. A stock made ahead on pool
// threads takes that time off the path on which a client waits for its
// reply.
//
//   Take(): a file made ahead, else a new one (TStoreIo::OpenUnnamed: none,
//     with errno set, when none can be had); then the stock is filled up
//     again beside the caller. A stock grows by two files each time a take
//     finds it empty, up to what the store's I/O keeps (KeptUnnamed), and
//     all stocks of the process keep at most kMaxFiles.
//   Going, a stock waits for its fills and closes what it kept: files
//   without a name leave nothing behind.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/jobgroup.h"
#include "store/storefd.h"

namespace pelmar {

class TUnnamedStock {
 public:
  static constexpr int kMaxFiles = 64;
  static constexpr int kFillers = 8;

  TUnnamedStock(TStoreIo* io, const std::string& dir) : io_(io), dir_(dir) {}
  ~TUnnamedStock();
  TUnnamedStock(const TUnnamedStock&) = delete;
  TUnnamedStock& operator=(const TUnnamedStock&) = delete;

  TStoreFd Take();
  const std::string& Dir() const { return dir_; }
  // Files made ahead and not yet taken.
  size_t Kept();

 private:
  void Fill();
  // One more file of all stocks' kMaxFiles; false when they are kept.
  static bool ClaimOne();

  TStoreIo* io_;
  const std::string dir_;
  std::mutex lock_;
  std::vector<TStoreFd> files_;  // under the lock, as the three below
  size_t wanted_ = 0;
  int making_ = 0;  // files being made by the fillers
  int fillers_ = 0;
  bool closing_ = false;
  TJobGroup fills_;               // declared last: waited for before the rest goes
  static std::atomic<int> kept_;  // files of all stocks
};

}  // namespace pelmar
