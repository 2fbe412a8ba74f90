// TDnsServer: the DNS server workers. For every bind address of dns.conf
// one TCP and one UDP listener answer questions of type A, NS, CNAME, PTR,
// MX, AAAA and TXT through the resolver and its cache; every other type is
// answered with RCODE 4 (not implemented) and the question echoed. A name
// that does not exist gets RCODE 3, one without records of the type RCODE 0
// and no answers; one whose name servers gave no answer RCODE 2 (server
// failure), so that the client may ask again later. The question goes back
// as asked (letters in their case), with the RD bit of the query.
//
// Over UDP an answer is at most 512 bytes, or the payload size of the
// query's EDNS(0) record up to kEdnsPayload; one that does not fit goes out
// without its records and with TC set. A query with an EDNS(0) record gets
// one back.
//
//   StartListeners(dns): starts the listeners of every bind address, TCP
//     first; each start or failure is logged ("DNS-SERVER Started. ..." /
//     "DNS-SERVER Faild. ...") and a failed one does not stop the others.
//   HandleQuery(dns, thread, message, length, capacity, peer, address,
//     transport): builds the response in `message` (which must hold
//     `capacity` >= kResponseRoom bytes) and returns its length; 0 means no
//     response (no question, a message that is itself a response, or a
//     question that can't be echoed).
//
// UDP: the listener answers every datagram as it arrives, one after the
// other. TCP: one query per connection, a two-byte length and the message;
// a message not complete within ten receive intervals gets no response.
// Every worker counts itself in `TDns::Running` while it exists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dns/dnspacket.h"
#include "net/socketthread.h"

namespace pelmar {

class TDns;
class TOneLog;

class TDnsServer : public TSocketThread {
 public:
  static constexpr int kResponseRoom = TOrgDnsPacket::kMessageSize;
  static constexpr int kUdpPlain = 512;
  static constexpr int kEdnsPayload = pelmar::kEdnsPayload;
  static constexpr int kMaxDatagram = 65535;
  // Receive calls of one polling interval each for a TCP message.
  static constexpr int kTcpReads = 10;
  // Datagrams answered per Step before the listener looks at its flags again.
  static constexpr int kDatagramsPerStep = 64;

  TDnsServer(TDns& dns, int udp);
  ~TDnsServer() override;

  static void StartListeners(TDns& dns);

  // Most bytes of a UDP answer to a query with this EDNS payload (0: none).
  static int UdpLimit(uint16_t ednsPayload);

  static int HandleQuery(TDns& dns, unsigned threadId, uint8_t* message, int length,
                         int capacity, const std::string& peerName,
                         const std::string& peerAddress, const char* transport);

  std::unique_ptr<TSocketThread> NewSession() override;
  void Cleanup() override {}
  bool OnConnect() override { return true; }
  bool Step() override;
  bool OnDisconnect() override { return true; }
  bool KeepListening() override;

  std::atomic<int>* Life;  // LIFE (the worker's own flag is Alive)
  int Udp;
  TDns& Dns;
  TOneLog* Log;

 private:
  bool StepUdp();
  bool StepTcp();
  // Fills `dest` with `length` bytes within kTcpReads receive intervals.
  bool ReadFully(char* dest, int length);

  std::vector<uint8_t> datagram_;  // UDP receive and response buffer
};

}  // namespace pelmar
