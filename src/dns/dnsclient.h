// TDnsClient: one question to one name server, asked on the thread that
// wants the answer, so that no worker thread, hand-over or wake-up stands
// between the question and its answer: a UDP datagram from a socket of its
// own (a fresh ephemeral port and a random id for every question), or one
// TCP message when a UDP answer came truncated. It waits at most TimeLimit
// (3 seconds unless told), in polls of at most 100 ms that watch the alive
// flag.
//
//   Ask(server, class, type, name, answer): true with the complete answer
//     in `answer` and its round trip in RoundTrip; false when none came in
//     time ("DNS-CLIENT Connect TimeOut"), the answer does not parse
//     ("DNS-CLIENT Packet Error"), nothing could be sent, or the flag
//     dropped. A datagram that is not the answer (another sender, id or
//     question) is passed over and the wait goes on; over TCP the one
//     connection carries the answer or nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "dns/dnspacket.h"
#include "dns/dnsquery.h"
#include "foundation/lifetime.h"
#include "net/address.h"

namespace pelmar {

class TOneLog;

class TDnsClient {
 public:
  static constexpr int kTimeLimit = 3;
  static constexpr int kMaxDatagram = 65535;
  static constexpr int kPollMs = 100;

  TDnsClient(const TLifetime* life, TOneLog& log, unsigned threadId);

  bool Ask(const TAddress& server, uint16_t qclass, uint16_t type, const std::string& name,
           std::unique_ptr<TDnsPacket>& answer);

  std::chrono::milliseconds TimeLimit = std::chrono::seconds(kTimeLimit);
  int Port = kDnsPort;     // the servers' port; tests use another one
  bool Recursion = false;  // RD: ask a forwarder for the whole answer
  bool Tcp = false;        // one message over a TCP connection instead of a datagram
  bool Edns = true;        // false for a server that refuses the EDNS(0) record
  bool Dnssec = false;     // DO: the signatures and proofs wanted too
  std::chrono::steady_clock::duration RoundTrip{};

 private:
  using TTime = std::chrono::steady_clock::time_point;
  // The message received, or 0 when none came (-1: failed, time-out logged).
  int AskUdp(const TAddress& server, TTime deadline, uint8_t* into);
  int AskTcp(const TAddress& server, TTime deadline, uint8_t* into);
  bool TimedOut(TTime deadline);

  const TLifetime* Life;
  TOneLog& Log;
  unsigned ThreadId;
  uint8_t Query[kDnsQueryMax] = {};
  int QueryLength = 0;
};

}  // namespace pelmar
