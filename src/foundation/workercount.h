// `TWorkerCount`: how many workers of one kind exist (an engine's listeners
// or its sessions, a DNS service's server workers), and the wait of their
// owner, which ends the moment the last of them goes instead of at its
// next look.
//
//   Add() / Done(): one more, one fewer. Done is a worker's last touch of
//     what the count belongs to: once the count is 0 its owner may destroy
//     it, so a worker counts out only when it needs nothing of it any more.
//   Count(): how many exist now.
//   WaitNone(): sleeps until none does.
#pragma once

#include <condition_variable>
#include <mutex>

namespace pelmar {

class TWorkerCount {
 public:
  void Add();
  void Done();
  int Count() const;
  void WaitNone() const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable none_;
  int count_ = 0;
};

}  // namespace pelmar
