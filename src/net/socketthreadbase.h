// TSocketThreadBase: the registry of at most 300 connection workers of a
// running server (listeners, sessions, clients), on top of the socket
// registry, and the shutdown wait that ends them all.
//
//   Register / Unregister: add or remove a worker, which takes one of the
//     300 slots; false when all of them are taken or the worker is not
//     registered. A slot bounds the workers that run: a parked one gives
//     its slot up (see Hold).
//   Admit / Release: the count of the sessions the listeners accepted, in
//     all and per peer address and listening port. Sessions take at most
//     kMaxSessions of the worker slots (DNS sessions over TCP at most
//     kMaxDnsSessions apart from those), so that the listeners can never
//     take the workers the clients need (queue deliveries, fetches, name
//     lookups) nor DNS clients the sessions of mail; a listener may bound
//     the sessions of one peer too.
//     Sessions that yield (those of a listener that says so) give their
//     place to a newcomer of such a listener when all of its pool are taken: the
//     oldest of them whose connection is tracked (Track) is cut off
//     (shutdown of its connection, which ends its waits) and no longer
//     counted. Keep makes a session stop yielding (its client logged in
//     or began a transaction).
//   Move: an admitted session leaves its listener's pool and its peer's
//     count for a pool of its own bound, counted by account and peer (a
//     logged-in IMAP session: an office's phones may wait for mail for
//     hours, many behind one address). Sessions of the IMAP pool run in
//     kMaxImapRunning slots of their own, beside the 300, so that however
//     many of them wake at once they never take the slots of the others.
//   Hold (TSocketThread only): keeps a parked session worker without a
//     thread and without a slot: one holding thread of the registry polls
//     the parked sockets and starts each worker's steps again on the pool
//     when its wake comes (its time, data from its peer, a cleared alive
//     flag, or the registry's wake-up) and a slot of its kind is free, at
//     most 100 ms after a flag dropped.
//   Shutdown (also run by the destructor): stops Life of every worker
//     (parked ones too, which go on without a slot then), wakes every
//     socket wait, waits until every worker has left and its
//     thread has ended (or 300 ms after the last worker left), then closes
//     what sockets remain. Meanwhile the event pump, when set, runs at
//     least every 50 ms so a window thread stays responsive.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/address.h"
#include "net/socketbase.h"

namespace pelmar {

class TSocketThread;

class TSocketThreadBase : public TSocketBase {
 public:
  static constexpr int kMaxWorkers = 300;
  static constexpr int kShutdownPollMs = 50;
  static constexpr int kShutdownGraceMs = 300;
  // Worker slots sessions may take; the rest stay for the clients. DNS
  // over TCP has a bound of its own, so that it never takes mail's.
  static constexpr int kMaxSessions = 200;
  static constexpr int kMaxDnsSessions = 32;
  // Slots of the running sessions of the IMAP pool, beside the 300.
  static constexpr int kMaxImapRunning = 64;

  // The bound a session counts against.
  enum class TPool { kMail, kDns, kImap };

  enum class TAdmit {
    kAdmitted,
    kSessionsFull,   // the sessions of the pool run
    kPeerFull,       // the peer holds its bound of sessions on this port
    kPeerFullFirst,  // the same, the first time since it held fewer
  };
  using TSessionId = uint64_t;
  // Counts in a session of `peer` on `port`, unless all sessions of its
  // pool run (and none yields its place to it, when it `yields` too) or the
  // peer already holds `perPeer` of them (0: no bound). Peers are counted by
  // their PeerGroup of `v6Bits`, so that a host can't escape its bound by
  // taking one IPv6 address after another of its network. Its id for the
  // calls below goes to `id`; the peer of a session that gave its place to
  // it, to `dropped`.
  TAdmit Admit(const TAddress& peer, int port, int perPeer, TSessionId& id, bool yields = false,
               std::optional<TAddress>* dropped = nullptr, TPool pool = TPool::kMail,
               int v6Bits = kPeerGroupV6Bits);
  void Release(TSessionId id);
  // Moves session `id` into `pool`, which holds at most `bound` sessions:
  // it no longer counts toward its listener's pool and peer, and no longer
  // yields; in the new pool it counts by `account` and its peer's group,
  // which hold at most `perAccount` (0: no bound). kSessionsFull or
  // kPeerFull(First) leave it where it was.
  TAdmit Move(TSessionId id, TPool pool, int bound, const std::string& account, int perAccount);
  // The session's connection, open until the session is released.
  void Track(TSessionId id, int handle);
  void Keep(TSessionId id);
  int SessionCount(TPool pool = TPool::kMail) const;

  TSocketThreadBase();
  ~TSocketThreadBase() override;

  using TSocketBase::Register;
  using TSocketBase::Unregister;
  bool Register(TSocketThread* worker);
  bool Unregister(TSocketThread* worker);
  // Workers in the 300 slots.
  int WorkerCount() const;
  // Parked workers, which hold no slot.
  int HeldCount() const;
  // Worker bodies started and not yet ended (each on a thread of its own).
  int ThreadCount() const;

  void Shutdown();
  // A parked session's wake signal was raised: the holder looks at once.
  void WakeHeld();
  // Runs pending window events during the shutdown wait (optional).
  void SetEventPump(std::function<void()> pump) { pump_ = std::move(pump); }

 private:
  friend class TSocketThread;
  // Thread accounting of the worker bodies: a body counts itself in before
  // its thread starts and out as its very last act.
  void ThreadStarting();
  void ThreadEnded();
  // Whether Hold can take a worker (not once the shutdown began).
  bool CanHold() const;
  void Hold(TSocketThread* worker);
  void HoldLoop();
  // The parked workers whose wake has come and that got a slot (any,
  // during the shutdown), taken out of held_; `ready` lists those whose
  // socket the last poll found readable.
  std::vector<TSocketThread*> TakeWoken(const std::vector<TSocketThread*>& ready);
  // A free slot of the worker's kind for it; false when all are taken.
  bool TakeSlot(TSocketThread* worker);
  void FreeSlot(TSocketThread* worker);
  void Resume(TSocketThread* worker);
  void PokeHolder();
  void StopHolder();

  mutable std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  std::array<TSocketThread*, kMaxWorkers> Workers{};
  std::array<TSocketThread*, kMaxImapRunning> imapWorkers_{};
  int workers_ = 0;  // registered, in a slot or not
  int threads_ = 0;
  struct TAdmitted {
    TSessionId Id;
    TAddress Peer;   // as it connected
    TAddress Group;  // what it counts for: the PeerGroup it was admitted with
    int Port;
    bool Yields;
    TPool Pool = TPool::kMail;
    int Handle = -1;
    // Counted by account and peer group instead of peer group and port
    // (a moved session).
    std::string Account;
  };
  std::array<int, 3> inPool_{};     // admitted_ by pool
  std::deque<TAdmitted> admitted_;  // oldest first
  TSessionId nextId_ = 1;
  void Remove(std::deque<TAdmitted>::iterator session);
  struct TPeerCount {
    int Sessions = 0;
    bool Refused = false;  // refused since it last held fewer than its bound
  };
  template <class TKey>
  static void CountOut(std::map<TKey, TPeerCount>& counts, const TKey& key);
  std::map<std::pair<TAddress, int>, TPeerCount> peers_;             // by PeerGroup
  std::map<std::pair<TAddress, std::string>, TPeerCount> accounts_;  // by PeerGroup
  bool shutDown_ = false;
  std::function<void()> pump_;
  std::vector<TSocketThread*> held_;  // parked workers
  bool slotWanted_ = false;           // one of them waits for a slot
  std::thread holder_;
  int holdFd_ = -1;  // eventfd: held_ changed, or the holder is to stop
  bool holderStop_ = false;
};

}  // namespace pelmar
