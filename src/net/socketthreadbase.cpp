// TSocketThreadBase: 300 worker slots and the thread count under one mutex;
// a condition variable tells the shutdown wait of every worker and thread
// that leaves.
#include "net/socketthreadbase.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "net/socketthread.h"

namespace pelmar {

TSocketThreadBase::TSocketThreadBase() = default;

TSocketThreadBase::~TSocketThreadBase() {
  Shutdown();
  if (holdFd_ != -1) close(holdFd_);
}

bool TSocketThreadBase::Register(TSocketThread* worker) {
  std::lock_guard guard(lock_);
  if (shutDown_ || !TakeSlot(worker)) return false;
  worker->registered_ = true;
  ++workers_;
  return true;
}

bool TSocketThreadBase::Unregister(TSocketThread* worker) {
  std::lock_guard guard(lock_);
  if (!worker->registered_) return false;
  FreeSlot(worker);
  worker->registered_ = false;
  --workers_;
  changed_.notify_all();
  return true;
}

bool TSocketThreadBase::TakeSlot(TSocketThread* worker) {
  const bool imap = worker->pool_ == TPool::kImap;
  TSocketThread** begin = imap ? imapWorkers_.data() : Workers.data();
  const size_t size = imap ? imapWorkers_.size() : Workers.size();
  for (size_t i = 0; i < size; ++i) {
    if (begin[i] != nullptr) continue;
    begin[i] = worker;
    worker->slot_ = &begin[i];
    return true;
  }
  return false;
}

void TSocketThreadBase::FreeSlot(TSocketThread* worker) {
  if (worker->slot_ == nullptr) return;
  *worker->slot_ = nullptr;
  worker->slot_ = nullptr;
  // A worker whose wake has come may be waiting for this slot.
  if (slotWanted_) PokeHolder();
}

int TSocketThreadBase::WorkerCount() const {
  std::lock_guard guard(lock_);
  int n = 0;
  for (TSocketThread* w : Workers) n += w != nullptr;
  return n;
}

int TSocketThreadBase::HeldCount() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(held_.size());
}

namespace {

int BoundOf(TSocketThreadBase::TPool pool) {
  return pool == TSocketThreadBase::TPool::kDns ? TSocketThreadBase::kMaxDnsSessions
                                                : TSocketThreadBase::kMaxSessions;
}

}  // namespace

TSocketThreadBase::TAdmit TSocketThreadBase::Admit(const TAddress& peer, int port, int perPeer,
                                                   TSessionId& id, bool yields,
                                                   std::optional<TAddress>* dropped, TPool pool,
                                                   int v6Bits) {
  const TAddress group = PeerGroup(peer, v6Bits);
  std::lock_guard guard(lock_);
  auto full = [&](const TPeerCount& count) { return perPeer > 0 && count.Sessions >= perPeer; };
  if (inPool_[size_t(pool)] >= BoundOf(pool)) {
    auto known = peers_.find({group, port});
    if (!yields || (known != peers_.end() && full(known->second))) return TAdmit::kSessionsFull;
    auto oldest = std::find_if(admitted_.begin(), admitted_.end(), [pool](const TAdmitted& s) {
      return s.Pool == pool && s.Yields && s.Handle != -1;
    });
    if (oldest == admitted_.end()) return TAdmit::kSessionsFull;
    // Its handle stays open until it is released, which takes this lock.
    shutdown(oldest->Handle, SHUT_RDWR);
    if (dropped != nullptr) *dropped = oldest->Peer;
    Remove(oldest);
  }
  TPeerCount& count = peers_[{group, port}];
  if (full(count)) {
    bool first = !count.Refused;
    count.Refused = true;
    return first ? TAdmit::kPeerFullFirst : TAdmit::kPeerFull;
  }
  ++count.Sessions;
  id = nextId_++;
  admitted_.push_back({id, peer, group, port, yields, pool, -1, {}});
  ++inPool_[size_t(pool)];
  return TAdmit::kAdmitted;
}

template <class TKey>
void TSocketThreadBase::CountOut(std::map<TKey, TPeerCount>& counts, const TKey& key) {
  auto found = counts.find(key);
  if (found == counts.end()) return;
  found->second.Refused = false;
  if (--found->second.Sessions == 0) counts.erase(found);
}

void TSocketThreadBase::Remove(std::deque<TAdmitted>::iterator session) {
  if (session->Account.empty()) CountOut(peers_, {session->Group, session->Port});
  else CountOut(accounts_, {session->Group, session->Account});
  --inPool_[size_t(session->Pool)];
  admitted_.erase(session);
}

TSocketThreadBase::TAdmit TSocketThreadBase::Move(TSessionId id, TPool pool, int bound,
                                                  const std::string& account, int perAccount) {
  std::lock_guard guard(lock_);
  auto session = std::find_if(admitted_.begin(), admitted_.end(),
                              [id](const TAdmitted& s) { return s.Id == id; });
  if (session == admitted_.end()) return TAdmit::kSessionsFull;
  if (session->Pool == pool) return TAdmit::kAdmitted;
  const TAddress& group = session->Group;
  TPeerCount& count = accounts_[{group, account}];
  if (perAccount > 0 && count.Sessions >= perAccount) {
    const bool first = !count.Refused;
    count.Refused = true;
    return first ? TAdmit::kPeerFullFirst : TAdmit::kPeerFull;
  }
  if (inPool_[size_t(pool)] >= bound) {
    if (count.Sessions == 0) accounts_.erase({group, account});
    return TAdmit::kSessionsFull;
  }
  ++count.Sessions;
  CountOut(peers_, {group, session->Port});
  --inPool_[size_t(session->Pool)];
  ++inPool_[size_t(pool)];
  session->Pool = pool;
  session->Account = account;
  session->Yields = false;
  return TAdmit::kAdmitted;
}

void TSocketThreadBase::Release(TSessionId id) {
  std::lock_guard guard(lock_);
  auto found = std::find_if(admitted_.begin(), admitted_.end(),
                            [id](const TAdmitted& s) { return s.Id == id; });
  if (found != admitted_.end()) Remove(found);
}

void TSocketThreadBase::Track(TSessionId id, int handle) {
  std::lock_guard guard(lock_);
  for (TAdmitted& s : admitted_)
    if (s.Id == id) s.Handle = handle;
}

void TSocketThreadBase::Keep(TSessionId id) {
  std::lock_guard guard(lock_);
  for (TAdmitted& s : admitted_)
    if (s.Id == id) s.Yields = false;
}

int TSocketThreadBase::SessionCount(TPool pool) const {
  std::lock_guard guard(lock_);
  return inPool_[size_t(pool)];
}

int TSocketThreadBase::ThreadCount() const {
  std::lock_guard guard(lock_);
  return threads_;
}

void TSocketThreadBase::ThreadStarting() {
  std::lock_guard guard(lock_);
  ++threads_;
}

void TSocketThreadBase::ThreadEnded() {
  // Notified under the lock: the moment it is released the registry may be gone.
  std::lock_guard guard(lock_);
  --threads_;
  changed_.notify_all();
}

void TSocketThreadBase::Shutdown() {
  std::unique_lock guard(lock_);
  if (shutDown_) return;
  shutDown_ = true;
  // Workers delete themselves only after taking this lock, so each is valid
  // here; a parked one is the registry's.
  for (TSocketThread* w : Workers)
    if (w != nullptr) w->Life.Stop();
  for (TSocketThread* w : imapWorkers_)
    if (w != nullptr) w->Life.Stop();
  for (TSocketThread* w : held_) w->Life.Stop();
  Wake();
  PokeHolder();
  while (workers_ > 0) {
    changed_.wait_for(guard, std::chrono::milliseconds(kShutdownPollMs));
    if (pump_) {
      guard.unlock();
      pump_();
      guard.lock();
    }
  }
  // The grace lets the threads of the last workers run to their end.
  changed_.wait_for(guard, std::chrono::milliseconds(kShutdownGraceMs),
                    [this] { return threads_ == 0; });
  guard.unlock();
  StopHolder();
}

bool TSocketThreadBase::CanHold() const {
  std::lock_guard guard(lock_);
  return !shutDown_;
}

void TSocketThreadBase::Hold(TSocketThread* worker) {
  {
    std::lock_guard guard(lock_);
    if (!shutDown_) {
      if (holdFd_ == -1) holdFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      FreeSlot(worker);
      changed_.notify_all();
      held_.push_back(worker);
      if (!holder_.joinable()) holder_ = std::thread([this] { HoldLoop(); });
      PokeHolder();
      return;
    }
  }
  Resume(worker);
}

void TSocketThreadBase::WakeHeld() {
  std::lock_guard guard(lock_);
  PokeHolder();
}

void TSocketThreadBase::PokeHolder() {
  if (holdFd_ == -1) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(holdFd_, &one, sizeof one);
}

void TSocketThreadBase::StopHolder() {
  {
    std::lock_guard guard(lock_);
    holderStop_ = true;
    PokeHolder();
  }
  if (holder_.joinable()) holder_.join();
  // Whoever the holder could not hand on any more goes on here.
  std::vector<TSocketThread*> left;
  {
    std::lock_guard guard(lock_);
    left.swap(held_);
  }
  for (TSocketThread* worker : left) Resume(worker);
}

void TSocketThreadBase::Resume(TSocketThread* worker) {
  if (worker->Launch(TSocketThread::TBody::kResume)) return;
  // No thread to be had: the worker goes on here rather than never.
  ThreadStarting();
  TSocketThread::Run(worker, TSocketThread::TBody::kResume);
}

std::vector<TSocketThread*> TSocketThreadBase::TakeWoken(const std::vector<TSocketThread*>& ready) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<TSocketThread*> woken;
  slotWanted_ = false;
  std::erase_if(held_, [&](TSocketThread* w) {
    const bool due = w->slotWait_ || Waking() || !w->Life.Alive() ||
                     (w->parkAlive_ != nullptr && !w->parkAlive_->Alive()) || now >= w->wake_.At ||
                     std::find(ready.begin(), ready.end(), w) != ready.end() ||
                     (w->wake_.Signal != nullptr && w->wake_.Signal->load()) ||
                     (w->wake_.Readable && w->Socket && w->Socket->HasPending());
    if (!due) return false;
    // The shutdown lets every worker end, slot or not.
    w->slotWait_ = !shutDown_ && !TakeSlot(w);
    if (w->slotWait_) {
      slotWanted_ = true;
      return false;
    }
    woken.push_back(w);
    return true;
  });
  return woken;
}

void TSocketThreadBase::HoldLoop() {
  using TClock = std::chrono::steady_clock;
  std::vector<pollfd> fds;
  std::vector<TSocketThread*> polled;  // parallel to fds from index 1
  std::vector<TSocketThread*> ready;
  std::unique_lock guard(lock_);
  while (!holderStop_) {
    std::vector<TSocketThread*> woken = TakeWoken(ready);
    // What the poll found is used up: one found readable then may be parked
    // anew by the time of the next look, waiting for more.
    ready.clear();
    if (!woken.empty()) {
      guard.unlock();
      for (TSocketThread* w : woken) Resume(w);
      guard.lock();
      continue;
    }
    // The flags are polled: a cleared one is seen within the interval.
    auto until = TClock::now() + std::chrono::milliseconds(TSocket::kPollMs);
    fds.assign(1, pollfd{holdFd_, POLLIN, 0});
    polled.clear();
    // A session parked for its time alone still wakes when its connection
    // is cut off (POLLHUP is reported whatever is asked).
    for (TSocketThread* w : held_) {
      // One that waits for a slot is due already: a freed slot wakes the holder.
      if (w->slotWait_) continue;
      until = std::min(until, w->wake_.At);
      if (!w->Socket || !w->Socket->Valid()) continue;
      fds.push_back(
          pollfd{w->Socket->Handle, static_cast<short>(w->wake_.Readable ? POLLIN : 0), 0});
      polled.push_back(w);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - TClock::now()).count();
    guard.unlock();
    int n = poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
    guard.lock();
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = read(holdFd_, &count, sizeof count);
    }
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents != 0) ready.push_back(polled[i - 1]);
  }
}

}  // namespace pelmar
