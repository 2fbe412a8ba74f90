// Shared scheduling loop: see passloop.h.
#include "mail/passloop.h"

#include <system_error>

#include "cron/cron.h"
#include "mail/mail.h"

namespace pelmar {

TPassLoop::TPassLoop(TMail& mail, int turnMs)
    : alive_(mail.Serving()), turn_(turnMs), cron_(std::make_unique<TCron>(mail.DataDir())) {}

// Defined here because unique_ptr needs the complete TCron. A thread still joinable at this point
// would end the program, hence JoinLoop in the derived destructor.
TPassLoop::~TPassLoop() = default;

bool TPassLoop::Start() {
  try {
    thread_ = std::thread([this] { Loop(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void TPassLoop::JoinLoop() {
  // Not joinable when Start failed or was never called.
  if (thread_.joinable()) thread_.join();
}

bool TPassLoop::Scheduled() const { return cron_->Present(); }

void TPassLoop::Wake() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set under lock_, so a loop about to sleep can't miss it.
    woken_ = true;
  }
  changed_.notify_all();
}

void TPassLoop::RequestPass() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    request_ = 1;
    woken_ = true;
  }
  changed_.notify_all();
}

void TPassLoop::Loop() {
  while (alive_->Alive()) {
    if (!Scheduled()) IntervalPass();
    else if (cron_->Check()) ScheduledPass();
    // One turn; a request for a pass ends it early while no schedule exists.
    auto end = std::chrono::steady_clock::now() + turn_;
    // The turn counts from the end of the pass: after a 5 s pass, default turns start about 20 s
    // apart. IntervalPass must take the request, or this wait returns at once every time.
    WaitServing([&] {
      return std::chrono::steady_clock::now() >= end || (request_.load() && !Scheduled());
    });
  }
}

}  // namespace pelmar
