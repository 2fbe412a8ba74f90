// TDnsClient: one question to one name server, a client worker that sends
// one UDP datagram, or one TCP message when a UDP answer came truncated,
// and waits at most 3 seconds.
//
//   TDnsClient::StartQuery(address, class, type, name): sends one question
//     on a worker of its own; false when nothing was started. The outcome
//     goes to the shared TDnsAskState (1 answer, -1 failed or timed out).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dns/dnspacket.h"
#include "dns/dnsquery.h"
#include "net/socketthread.h"

namespace pelmar {

class TOneLog;
class TSocketThreadBase;

// Where a query worker hands its outcome to the thread that asked. Shared,
// so that an asker that gives up (server stop) leaves nothing dangling.
struct TDnsAskState {
  std::mutex Lock;
  std::condition_variable Done;
  int Result = 0;  // 0 running, 1 answer received, -1 failed
  std::unique_ptr<TDnsPacket> Answer;
};

// One question to one server: a client worker on a datagram socket of its
// own (an ephemeral source port per query) with a fresh random id.
class TDnsClient : public TSocketThread {
 public:
  static constexpr int kTimeLimit = 3;
  static constexpr int kMaxDatagram = 65535;

  TDnsClient(std::atomic<int>* life, TOneLog& log, int timeLimit, int recursion,
             TSocketThreadBase* owner, std::shared_ptr<TDnsAskState> state, unsigned threadId);

  bool StartQuery(const TAddress& address, uint16_t qclass, uint16_t type, const std::string& name);

  std::unique_ptr<TSocketThread> NewSession() override;
  void Cleanup() override;
  bool ConnectWait() override;
  bool OnConnect() override;
  bool Step() override;
  bool OnDisconnect() override;

  int TimeLimit;
  TOneLog& Log;
  unsigned ThreadId;
  std::atomic<int>* Life;
  std::shared_ptr<TDnsAskState> State;
  int Result = 0;
  int Recursion;
  int Port = kDnsPort;  // the servers' port; tests use another one
  bool Tcp = false;     // one message over a TCP connection instead of a datagram
  bool Edns = true;     // false for a server that refuses the EDNS(0) record
  TAddress Server;
  bool Dnssec = false;  // DO: the signatures and proofs wanted too
  uint8_t Query[kDnsQueryMax] = {};
  int QueryLength = 0;
  std::unique_ptr<TDnsPacket> Answer;
  std::chrono::steady_clock::time_point StartTick;
  // Counted down as the worker's last act, so its owner can wait for it.
  std::atomic<int>* InFlight = nullptr;

 private:
  bool TimedOut();

  std::unique_ptr<char[]> Datagram;  // receive buffer, made on the first receive
  int received_ = 0;                 // TCP: bytes of length and message so far
};

}  // namespace pelmar
