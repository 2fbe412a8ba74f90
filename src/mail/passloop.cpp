// Shared scheduling loop: see passloop.h.
#include "mail/passloop.h"

#include <system_error>

#include "cron/cron.h"
#include "mail/mail.h"

namespace pelmar {

TPassLoop::TPassLoop(TMail& mail) : alive_(mail.Alive()), engine_(mail) {}

bool TPassLoop::Start() {
  try {
    thread_ = std::thread([this] { Loop(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void TPassLoop::JoinLoop() {
  if (thread_.joinable()) thread_.join();
}

void TPassLoop::RequestPass() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    request_ = 1;
  }
  changed_.notify_all();
}

void TPassLoop::Loop() {
  TCron cron(engine_.DataDir());
  while (alive_->load()) {
    if (!cron.Present()) IntervalPass();
    else if (cron.Check()) ScheduledPass();
    // One turn; a request for a pass ends it early while no schedule exists.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTurnMs);
    WaitWhile([&] {
      return std::chrono::steady_clock::now() < end && !(request_.load() && !cron.Present());
    });
  }
}

}  // namespace pelmar
