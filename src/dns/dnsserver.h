// TDnsServer: the DNS server workers. For every bind address of dns.conf
// one TCP listener and `Threads` UDP listeners (sockets sharing the address
// and port) answer questions of type A, NS, CNAME, PTR, MX, AAAA and TXT
// through the resolver and its cache; every other type is answered with
// RCODE 4 (not implemented) and the question echoed. A name that does not
// exist gets RCODE 3, one without records of the type RCODE 0 and no
// answers; one whose name servers gave no answer RCODE 2 (server failure),
// so that the client may ask again later. The question goes back as asked
// (letters in their case), with the RD bit of the query. A source the
// server does not resolve for (TDnsAccess) gets RCODE 5 (refused). Names
// of the local views (TLocalViews) are answered from them, authoritatively
// (AA), to the sources of the view, whatever the type and whether or not
// the server resolves for them.
//
// Over UDP an answer is at most 512 bytes, or the payload size of the
// query's EDNS(0) record up to kEdnsPayload; one that does not fit goes out
// without its records and with TC set. A query with an EDNS(0) record gets
// one back. A UDP listener answers from the cache at once and hands every
// question that needs a name server to the lookup threads (TDnsLookups),
// which answer it when they have resolved it; a source over its response
// rate gets no answer, and a question the lookup threads have no room for
// gets RCODE 2.
//
//   StartListeners(dns): starts the listeners of every bind address, TCP
//     first, on the sockets of dns.Sockets; each start or failure is logged
//     ("DNS-SERVER Started. ..." / "DNS-SERVER Faild. ...") once per
//     address and transport, and a failed one does not stop the others.
//   HandleQuery(dns, thread, message, length, capacity, peer, mode):
//     builds the response in `message` (which must hold `capacity` >=
//     kResponseRoom bytes) and returns its length; 0 means no response (no
//     question, a message that is itself a response, or a question that
//     can't be echoed); kNeedsLookup in kCacheOnly mode when only a name
//     server can tell.
//
// TCP: one query per connection, a two-byte length and the message; a
// message not complete within ten receive intervals gets no response. One
// address (an IPv6 one with its network of Ipv6PeerPrefix) holds at most
// kTcpPerPeer connections at once: one more is closed
// unanswered, the first of a run logged ("DNS-SERVER ERROR Too many
// connections from [%s] (%d)"), so that a few sources can't take up every
// session the registry has. DNS sessions have a bound of their own
// (TSocketThreadBase::kMaxDnsSessions), apart from mail's; when it is
// reached, the oldest connection still waiting for its question is closed
// for the newcomer.
// DNS over TLS (RFC 7858; TlsPort of dns.conf): a TCP listener on every bind
// address whose connections begin with the TLS handshake, with the mail
// server's certificate of the moment (TDns::TlsContext), and then carry
// questions as over TCP, one after the other, up to kTlsQueries, for as
// long as the next comes within kTlsIdleReads receive intervals.
// Every worker counts itself in `TDns::Running` while it exists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dns/dnspacket.h"
#include "dns/localzones.h"
#include "foundation/lifetime.h"
#include "net/socketthread.h"

namespace pelmar {

class TDns;
class TDnsDatagrams;
class TOneLog;

// Where a query came from.
struct TDnsPeer {
  TAddress Address;
  TTransport Transport = TTransport::Udp;
  bool Tls = false;  // TCP inside TLS
};

class TDnsServer : public TSocketThread {
 public:
  static constexpr int kResponseRoom = TOrgDnsPacket::kMessageSize;
  static constexpr int kUdpPlain = 512;
  static constexpr int kEdnsPayload = pelmar::kEdnsPayload;
  static constexpr int kMaxDatagram = 65535;
  // Receive calls of one polling interval each for a TCP message.
  static constexpr int kTcpReads = 10;
  // Datagrams answered per Step before the listener looks at its flags again.
  static constexpr int kDatagramsPerStep = 256;
  static constexpr int kNeedsLookup = -1;
  static constexpr int kTcpPerPeer = 16;
  // DNS over TLS: the handshake's time limit, the receive intervals a
  // connection may wait idle between questions, the questions it may ask.
  static constexpr int kTlsHandshakeSeconds = 10;
  static constexpr int kTlsIdleReads = 100;
  static constexpr int kTlsQueries = 1000;

  // Resolve: as far as it takes; CacheOnly: what the cache knows; Fail:
  // no lookup at all, RCODE 2 (no room to resolve, or the server stops).
  enum class TMode { Resolve, CacheOnly, Fail };

  TDnsServer(TDns& dns, TTransport transport, bool listener, bool tls = false);
  ~TDnsServer() override;

  static void StartListeners(TDns& dns);
  // Answers a UDP question that needs a name server from the lookup
  // threads; one the service can't answer because it stops is parked for
  // the next start when its sockets outlive it.
  static void Defer(TDns& dns, int handle, const sockaddr_storage& from,
                    std::shared_ptr<const std::vector<uint8_t>> query);

  static int HandleQuery(TDns& dns, unsigned threadId, uint8_t* message, int length, int capacity,
                         const TDnsPeer& peer, TMode mode = TMode::Resolve);
  // Most bytes of a UDP answer to a query with this EDNS payload (0: none).
  static int UdpLimit(uint16_t ednsPayload);

  std::unique_ptr<TSocketThread> NewSession() override;
  void Cleanup() override {}
  bool OnConnect() override { return true; }
  bool Step() override;
  bool OnDisconnect() override { return true; }
  bool KeepListening() override;
  int PeerLimit() const override { return kTcpPerPeer; }
  int PeerGroupBits() const override;
  // A connection that still waits for its question yields its place.
  bool SessionsYield() const override { return true; }
  TSocketThreadBase::TPool Pool() const override { return TSocketThreadBase::TPool::kDns; }
  void TurnAway(int handle, const TAddress& peer, TSocketThreadBase::TAdmit why) override;

  TLifetime* ServiceLife;  // the DNS service's (the worker's own is Life)
  TTransport Transport;
  TDns& Dns;
  TOneLog* Log;

 private:
  using TLocalResult = TLocalZones::TResult;
  // The answer of the local names of the source's view, authoritative.
  static int LocalResponse(TDns& dns, unsigned threadId, const TDnsPacket& query,
                           const std::string& name, uint16_t type, const TLocalResult& local,
                           uint8_t* message, int capacity, const TDnsPeer& peer, TMode mode);
  static void LogQuery(TDns& dns, const TDnsPeer& peer, const std::string& name, uint16_t type,
                       int rcode, TMode mode);
  bool StepUdp();
  bool StepTcp();
  // Fills `dest` with `length` bytes within `reads` receive intervals.
  bool ReadFully(char* dest, int length, int reads);
  bool StartTls();
  // Starts the listeners of one address, port and transport.
  static void StartOn(TDns& dns, const std::string& address, int port, TTransport transport,
                      bool tls);

  bool listener_;                             // its socket is borrowed from TDns::Sockets
  std::unique_ptr<TDnsDatagrams> datagrams_;  // UDP receive and response slots
  bool tls_;                                  // DNS over TLS
  int answered_ = 0;                          // questions of this connection answered
};

}  // namespace pelmar
