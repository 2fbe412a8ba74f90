// TSocketThreadBase: the registry of at most 300 connection workers of a
// running server (listeners, sessions, clients), on top of the socket
// registry, and the shutdown wait that ends them all.
//
//   Register / Unregister: add or remove a worker; false when all 300 slots
//     are taken or the worker is not registered.
//   Admit / Release: the count of the sessions the listeners accepted, in
//     all and per peer address and listening port. Sessions take at most
//     kMaxSessions of the worker slots, so that the listeners can never
//     take the workers the clients need (queue deliveries, fetches, name
//     lookups); a listener may bound the sessions of one peer too.
//   Hold (TSocketThread only): keeps a parked session worker without a
//     thread: one holding thread of the registry polls the parked sockets
//     and starts each worker's steps again on the pool when its wake comes
//     (its time, data from its peer, a cleared alive flag, or the
//     registry's wake-up), at most 100 ms after a flag dropped.
//   Shutdown (also run by the destructor): clears Alive on every worker,
//     wakes every socket wait, waits until every worker has left and its
//     thread has ended (or 300 ms after the last worker left), then closes
//     what sockets remain. Meanwhile the event pump, when set, runs at
//     least every 50 ms so a window thread stays responsive.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "net/socketbase.h"

namespace pelmar {

class TSocketThread;

class TSocketThreadBase : public TSocketBase {
 public:
  static constexpr int kMaxWorkers = 300;
  static constexpr int kShutdownPollMs = 50;
  static constexpr int kShutdownGraceMs = 300;
  // Worker slots sessions may take; the rest stay for the clients.
  static constexpr int kMaxSessions = 200;

  enum class TAdmit {
    kAdmitted,
    kSessionsFull,   // kMaxSessions sessions run
    kPeerFull,       // the peer holds its bound of sessions on this port
    kPeerFullFirst,  // the same, the first time since it held fewer
  };
  // Counts in a session of `peer` (network order) on `port`, unless all
  // sessions run or the peer already holds `perPeer` of them (0: no bound).
  TAdmit Admit(uint32_t peer, int port, int perPeer);
  void Release(uint32_t peer, int port);
  int SessionCount() const;

  TSocketThreadBase();
  ~TSocketThreadBase() override;

  using TSocketBase::Register;
  using TSocketBase::Unregister;
  bool Register(TSocketThread* worker);
  bool Unregister(TSocketThread* worker);
  int WorkerCount() const;
  // Worker bodies started and not yet ended (each on a thread of its own).
  int ThreadCount() const;

  void Shutdown();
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
  // The parked workers whose wake has come, taken out of held_; `ready`
  // lists those whose socket the last poll found readable.
  std::vector<TSocketThread*> TakeWoken(const std::vector<TSocketThread*>& ready);
  void Resume(TSocketThread* worker);
  void PokeHolder();
  void StopHolder();

  mutable std::mutex lock_;  // guards Workers and threads_
  std::condition_variable changed_;
  std::array<TSocketThread*, kMaxWorkers> Workers{};
  int threads_ = 0;
  int sessions_ = 0;
  struct TPeerCount {
    int Sessions = 0;
    bool Refused = false;  // refused since it last held fewer than its bound
  };
  std::map<std::pair<uint32_t, int>, TPeerCount> peers_;
  bool shutDown_ = false;
  std::function<void()> pump_;
  std::vector<TSocketThread*> held_;  // parked workers
  std::thread holder_;
  int holdFd_ = -1;  // eventfd: held_ changed, or the holder is to stop
  bool holderStop_ = false;
};

}  // namespace pelmar
