// The shared parts of the mail servers' run; see mailrun.h.
#include "mail/mailrun.h"

#include <utility>

#include "mail/mailservices.h"

namespace pelmar {

std::shared_ptr<TDns> TDnsShare::Get() const {
  std::lock_guard hold(lock_);
  return dns_;
}

void TDnsShare::Set(std::shared_ptr<TDns> dns) {
  // The former service goes (if this was its last holder) outside the lock.
  std::lock_guard hold(lock_);
  dns_.swap(dns);
}

void TQueueNotice::Name(TMailWorker* queue) {
  std::lock_guard hold(lock_);
  queue_ = queue;
}

void TQueueNotice::Withdraw(const TMailWorker* queue) {
  std::lock_guard hold(lock_);
  if (queue_ == queue) queue_ = nullptr;
}

void TQueueNotice::Queued(const std::string& base) {
  std::lock_guard hold(lock_);
  if (queue_ != nullptr) queue_->Queued(base);
}

}  // namespace pelmar
