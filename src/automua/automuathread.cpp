// Auto-receive scheduler: see automuathread.h.
#include "automua/automuathread.h"

#include <ctime>
#include <mutex>

#include "automua/pop3client.h"
#include "dns/dns.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "foundation/threadpool.h"
#include "mail/mail.h"
#include "net/address.h"

namespace pelmar {

namespace {

constexpr uint16_t kTypeA = 1;

long long SystemSeconds() { return static_cast<long long>(std::time(nullptr)); }

}  // namespace

// An empty `clock` or `fetch` is replaced by its default, so the passes and workers can call both
// without testing them. The default fetch captures this object, which therefore has to outlive its
// workers.
TAutoMuaThread::TAutoMuaThread(TMail& mail, std::unique_ptr<TAutoMuaList> list, TClock clock,
                               TFetch fetch)
    : TPassLoop(mail),
      mail_(mail),
      list_(std::move(list)),
      clock_(clock ? std::move(clock) : TClock(SystemSeconds)),
      fetch_(fetch ? std::move(fetch) : TFetch([this](TOneAutoMua& a) { FetchAccount(a); })) {}

// The loop is joined first because its passes start workers: waiting first could see a count of 0
// just before a pass raises it. Both waits belong here, while `list_`, `clock_` and `fetch_`,
// which the workers use, still exist.
TAutoMuaThread::~TAutoMuaThread() {
  JoinLoop();
  WaitForWorkers();
}

void TAutoMuaThread::WaitForWorkers() {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [this] { return workers_ == 0; });
}

// A request is taken before the option is looked at, so a manual start works even with
// `AutoMuaAlways` at 0. It also makes the pass cover accounts whose interval has not run out.
void TAutoMuaThread::ScheduleByInterval() {
  const bool manual = TakeRequest();
  if (!manual && mail_.Option().AutoMuaAlways == 0) return;
  Pass(manual);
}

void TAutoMuaThread::ScheduleByCron() {
  if (mail_.Option().AutoMuaAlways == 0) return;
  Pass(true);
}

// `Flg` 0 keeps an account out of manual passes too. An account not fetched yet (`LastFetch` 0) is
// due at once if it has an interval. With Interval 10 and a last fetch at 1000 the limit is 1600:
// not due at 1600, due at 1601.
bool TAutoMuaThread::IsDue(const TOneAutoMua& account, bool manual, long long now) const {
  if (account.Flg == 0) return false;
  if (manual) return true;
  if (account.Interval == 0) return false;
  const long long last = account.LastFetch.load();
  return last == 0 || last + account.Interval * 60LL < now;
}

// The pass does not wait for its fetches: accounts are fetched side by side.
// An account whose fetch still runs is not started twice; when the pass was
// asked for (manual start, scheduled time), its worker fetches once more
// right after, so mail that came in meanwhile is not left for later.
void TAutoMuaThread::Pass(bool all) {
  for (TOneAutoMua& account : *list_) {
    if (!alive_->Alive()) break;
    if (!IsDue(account, all, clock_())) continue;
    WaitWhile([&] { return workers_ >= kMaxWorkers; });
    if (!alive_->Alive()) break;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (account.Busy) {
        account.Again = account.Again || all;
        continue;
      }
      account.Busy = true;
      ++workers_;
    }
    if (!TThreadPool::Shared().Run([this, &account] { Work(account); })) {
      std::lock_guard<std::mutex> guard(lock_);
      account.Busy = false;
      --workers_;
      mail_.Log().Write(1, Format("AUTOMUA-THREAD ERROR can't start a fetch of %s (User:%s)",
                                  account.Server.c_str(), account.User.c_str()));
    }
  }
}

void TAutoMuaThread::Work(TOneAutoMua& account) {
  for (;;) {
    fetch_(account);
    account.LastFetch = clock_();
    std::lock_guard<std::mutex> guard(lock_);
    if (!account.Again || !alive_->Alive()) {
      account.Busy = false;
      account.Again = false;
      // Notified under the lock: once workers_ is 0 this object may go.
      --workers_;
      changed_.notify_all();
      return;
    }
    account.Again = false;
  }
}

void TAutoMuaThread::FetchAccount(TOneAutoMua& account) {
  const unsigned thread = CurrentThreadNumber();
  TOneLog& log = mail_.Log();
  std::vector<std::string> addresses;
  if (IsAddressText(account.Server) || TAddress::Parse(account.Server)) {
    addresses.push_back(account.Server);
  } else if (const std::shared_ptr<TDns> dns = mail_.Dns()) {
    std::vector<int32_t> ttls;
    std::vector<uint32_t> values;
    std::vector<std::string> names;
    int count = dns->Lookup(thread, account.Server, ttls, values, names, kTypeA);
    for (int i = 0; i < count && i < static_cast<int>(values.size()) && i < TDns::kMaxResults; ++i)
      addresses.push_back(IpToText(values[i]));
  }
  if (addresses.empty()) {
    log.Write(1, thread,
              Format("AUTOMUA-THREAD ERROR address resolve faild. ( %s )", account.Server.c_str()));
    return;
  }
  for (const std::string& address : addresses) {
    if (!alive_->Alive()) break;
    log.Write(3, thread,
              Format("AUTOMUA-THREAD %s[%s]:%d %s->%s", account.Server.c_str(), address.c_str(),
                     account.Port, account.User.c_str(), account.Distnation.c_str()));
    auto result = std::make_shared<TClientResult>();
    auto client = std::make_unique<TPop3Client>(alive_, mail_, mail_.Option().Pop3ClientTimeOut,
                                                result, mail_.Registry(), thread, log);
    if (!client->StartSession(address, account)) continue;
    client.release();  // the worker thread owns it now
    if (result->Wait() == 1) return;
  }
}

std::unique_ptr<TMailWorker> StartAutoMua(TMail& mail) {
  auto list = std::make_unique<TAutoMuaList>();
  std::vector<std::pair<int, std::string>> messages;
  const std::string& dataDir = mail.DataDir();
  list->Load(dataDir, messages);
  for (const auto& [level, text] : messages) mail.Log().Write(level, text);
  list->WriteBack(dataDir);
  // The list is also empty when every file was rejected; their messages are logged by then.
  if (list->Empty()) return nullptr;
  auto scheduler = std::make_unique<TAutoMuaThread>(mail, std::move(list));
  if (!scheduler->Start()) return nullptr;
  return scheduler;
}

}  // namespace pelmar
