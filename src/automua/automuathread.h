// TAutoMuaThread: the auto-receive scheduler. Each turn of the shared pass
// loop decides which accounts are due (by their intervals, or at the times
// of the time-of-day schedule when it has entries) and starts one fetch
// worker per due account, at most kMaxWorkers at once and never two for one
// account (a pass asked for while an account's fetch runs makes it fetch
// once more).
// A fetch resolves the account's server and runs a POP3 session against
// each address in turn until one succeeds.
//
//   TAutoMuaThread(mail, list, clock, fetch), Start(): Start runs the loop
//     on a thread of its own; false when the thread can't be started.
//     `clock` (seconds since 1970) and `fetch` (what a worker does with its
//     account) default to the system clock and FetchAccount.
//   ~TAutoMuaThread(): waits until the loop and every fetch have ended (the
//     caller clears the engine's serving flag first, which ends them).
//   RequestPass(): asks for an immediate fetch of every enabled account (no
//     effect while the schedule has entries); the waiting loop wakes at once.
//   ScheduleByInterval(), ScheduleByCron(): one pass; public for the loop
//     and for tests. WaitForWorkers(): until no fetch runs.
//   StartAutoMua(mail): reads the account files, logs their messages,
//     writes the accounts back (passwords in "==" form) and returns the
//     running scheduler, or none when there is no account.
#pragma once

#include <functional>
#include <memory>

#include "automua/automualist.h"
#include "mail/passloop.h"

namespace pelmar {

class TMail;

class TAutoMuaThread : public TPassLoop {
 public:
  static constexpr int kMaxWorkers = 21;

  using TClock = std::function<long long()>;
  using TFetch = std::function<void(TOneAutoMua& account)>;

  TAutoMuaThread(TMail& mail, std::unique_ptr<TAutoMuaList> list, TClock clock = {},
                 TFetch fetch = {});
  ~TAutoMuaThread() override;
  TAutoMuaThread(const TAutoMuaThread&) = delete;
  TAutoMuaThread& operator=(const TAutoMuaThread&) = delete;

  void ScheduleByInterval();
  void ScheduleByCron();
  void FetchAccount(TOneAutoMua& account);
  void WaitForWorkers();

  TAutoMuaList& List() { return *list_; }

 private:
  void IntervalPass() override { ScheduleByInterval(); }
  void ScheduledPass() override { ScheduleByCron(); }
  void Pass(bool all);
  // A worker: fetches the account (again while a pass asks for it).
  void Work(TOneAutoMua& account);
  bool IsDue(const TOneAutoMua& account, bool manual, long long now) const;

  TMail& mail_;
  std::unique_ptr<TAutoMuaList> list_;
  TClock clock_;
  TFetch fetch_;

  int workers_ = 0;  // fetches running; guarded by lock_
};

std::unique_ptr<TMailWorker> StartAutoMua(TMail& mail);

}  // namespace pelmar
