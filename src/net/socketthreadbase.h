// TSocketThreadBase: the registry of at most 300 connection workers of a
// running server (listeners, sessions, clients), on top of the socket
// registry, and the shutdown wait that ends them all.
//
//   Register / Unregister: add or remove a worker; false when all 300 slots
//     are taken or the worker is not registered.
//   Shutdown (also run by the destructor): clears Alive on every worker,
//     wakes every socket wait, waits until every worker has left and its
//     thread has ended (or 300 ms after the last worker left), then closes
//     what sockets remain. Meanwhile the event pump, when set, runs at
//     least every 50 ms so a window thread stays responsive.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "net/socketbase.h"

namespace pelmar {

class TSocketThread;

class TSocketThreadBase : public TSocketBase {
 public:
  static constexpr int kMaxWorkers = 300;
  static constexpr int kShutdownPollMs = 50;
  static constexpr int kShutdownGraceMs = 300;

  TSocketThreadBase();
  ~TSocketThreadBase() override;

  using TSocketBase::Register;
  using TSocketBase::Unregister;
  bool Register(TSocketThread* worker);
  bool Unregister(TSocketThread* worker);
  int WorkerCount() const;
  // Worker threads started and not yet ended.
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

  mutable std::mutex lock_;  // guards Workers and threads_
  std::condition_variable changed_;
  std::array<TSocketThread*, kMaxWorkers> Workers{};
  int threads_ = 0;
  bool shutDown_ = false;
  std::function<void()> pump_;
};

}  // namespace pelmar
