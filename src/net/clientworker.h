// TClientWorker: what the outgoing client workers of the connection registry
// (SMTP delivery, POP3 fetch) have in common. Each connects to one address,
// runs its protocol dialogue on its own thread and reports one outcome
// through a `TClientResult`: 1 done, 2 failed (the caller tries the next
// address or a later attempt).
//
//   TClientResult::Set(value[, reason]) / Wait() / WaitFor(ms) / Value() /
//     Reason(): the outcome handed from the worker to the thread that waits
//     for it, with what made a failed one fail; Wait() blocks until a value
//     is set, WaitFor at most `ms` (true when one is). Every worker ends
//     (connect limit, line time-out, the alive flag), so the wait ends too.
//     Connected(): whether the connection was made (a failure before it
//     says the peer is not reachable at all).
//   StartClient(address, port): starts the connect clock, the connect and
//     the worker thread; false when it can't be started.
//   ConnectWait(): gives the connect up after kConnectLimitMs whatever the
//     time-out setting, logging "<prefix> Connect TimeOut <peer>".
//   OnConnect(): logs "<prefix> Connected <peer>"; false when the servers
//     stop.
//   OnDisconnect(): a session that ends before its dialogue succeeded logs
//     "<prefix> DisConnect <peer>" and fails.
//   Failed(reason): notes what made the attempt fail; the first note counts
//     (what follows, such as the disconnect, is its consequence).
//   Report(): closes the connection and hands the outcome over; called from
//     the worker's Cleanup, so a worker whose loops never ran (registry full)
//     still reports.
//   StartTls(context, peer): the client handshake, bound by the line
//     time-out, logged as "<prefix> TLS <protocol cipher> <peer> verify=..."
//     or "<prefix> ERROR TLS handshake failed (<reason>) <peer>"; false ends
//     the dialogue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/lifetime.h"
#include "net/sessionline.h"
#include "net/socketthread.h"

namespace pelmar {

class TOneLog;
class TTlsContext;
struct TTlsPeer;

// The outcome of one client, shared by the client and the thread that waits
// for it.
class TClientResult {
 public:
  void Set(int value, std::string reason = {});
  int Wait();
  bool WaitFor(int ms);
  int Value() const;
  std::string Reason() const;
  void SetConnected() { connected_.store(true); }
  bool Connected() const { return connected_.load(); }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  int value_ = 0;
  std::string reason_;
  std::atomic<bool> connected_{false};
};

class TClientWorker : public TSocketThread {
 public:
  // The connect is given up after this long whatever the time-out setting.
  static constexpr int kConnectLimitMs = 15000;

  bool ConnectWait() override;
  bool OnConnect() override;
  bool OnDisconnect() override;

 protected:
  TClientWorker(TSocketThreadBase* owner, TLifetime* alive, int timeout,
                std::shared_ptr<TClientResult> result, TOneLog& log, unsigned threadId,
                const char* prefix);

  bool StartClient(const std::string& address, int port);
  void Failed(std::string reason);
  void Report();
  bool StartTls(const TTlsContext& context, const TTlsPeer& peer);
  void Log(int level, const std::string& text);
  // The server and session named in the connect and disconnect lines.
  virtual std::string Peer() const = 0;

  TLifetime* alive_;
  int timeout_;
  std::shared_ptr<TClientResult> resultOut_;
  TOneLog& log_;
  unsigned threadId_;
  TSessionLine line_;
  int result_ = 0;
  std::string failure_;  // see Failed

 private:
  const char* prefix_;
  std::chrono::steady_clock::time_point startTick_;
};

}  // namespace pelmar
