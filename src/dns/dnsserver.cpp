// The DNS server workers; see dnsserver.h.
#include "dns/dnsserver.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "dns/dns.h"
#include "dns/dnsaccess.h"
#include "dns/dnsresolver.h"
#include "dns/dnsdatagrams.h"
#include "dns/dnslookups.h"
#include "dns/dnssockets.h"
#include "dns/localviews.h"
#include "foundation/log.h"
#include "net/address.h"
#include "net/socket.h"
#include "net/socketthreadbase.h"

namespace pelmar {

namespace {

// The response code of a lookup's outcome: records or none of the type
// (NODATA) are success, a missing name NXDOMAIN, anything else a failure
// the client may ask again about.
int RcodeOf(int count) {
  if (count >= 0) return 0;
  if (count == TResolver::kNoSuchName) return kRcodeNameError;
  return kRcodeServerFailure;
}

// A name from the wire as the log shows it: control bytes become \DDD, so a
// name can't break or forge log lines.
std::string LoggedName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03u", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

TDnsServer::TDnsServer(TDns& dns, TTransport transport, bool listener, bool tls)
    : TSocketThread(dns.Owner),
      ServiceLife(dns.Life),
      Transport(transport),
      Dns(dns),
      Log(dns.Log.get()),
      listener_(listener),
      tls_(tls) {
  Dns.Running.Add();
}

// Counting out last: once Running is 0 the service may be destroyed. A
// listener's socket stays open for the next start.
TDnsServer::~TDnsServer() {
  if (listener_ && Socket) Socket->Release();
  Dns.Running.Done();
}

void TDnsServer::StartListeners(TDns& dns) {
  for (const std::string& address : dns.Option.BindAddr) {
    StartOn(dns, address, dns.Option.Port, TTransport::Tcp, false);
    StartOn(dns, address, dns.Option.Port, TTransport::Udp, false);
    if (dns.Option.TlsPort != 0) StartOn(dns, address, dns.Option.TlsPort, TTransport::Tcp, true);
  }
}

void TDnsServer::StartOn(TDns& dns, const std::string& address, int port, TTransport transport,
                         bool tls) {
  const bool udp = transport == TTransport::Udp;
  int started = 0;
  int first = -1;
  int error = 0;
  for (int i = 0; i < (udp ? dns.Option.Threads : 1); ++i) {
    const int handle = dns.Sockets->Get(address, port, transport, i);
    if (handle == -1) {
      error = errno;
      break;
    }
    if (i == 0) first = handle;
    auto server = std::make_unique<TDnsServer>(dns, transport, true, tls);
    if (!server->StartListen(TSocket::Adopt(dns.Owner, transport, handle))) {
      error = EAGAIN;  // no room in the registry or the thread pool
      break;
    }
    server.release();  // it belongs to its thread now
    ++started;
  }
  // Fewer receiving threads than asked still answer every question.
  TListenerState state{tls ? "DNS over TLS" : "DNS", address, port, transport, 0, {}};
  if (started == 0) {
    state.Error = error;
    state.Reason = std::system_category().message(error);
  }
  dns.Listeners.push_back(std::move(state));
  if (udp && started > 0 && !TDnsSockets::Spread(first, started))
    dns.Log->Writef(TOneLog::kError, "DNS-SERVER ERROR datagrams not spread over threads [%s:%d]",
                    address.c_str(), port);
  dns.Log->Writef(TOneLog::kNormal,
                  started > 0 ? "DNS-SERVER Started. [%s:%d(%s)]" : "DNS-SERVER Faild. [%s:%d(%s)]",
                  address.c_str(), port, tls ? "TLS" : TransportName(transport));
}

std::unique_ptr<TSocketThread> TDnsServer::NewSession() {
  return std::make_unique<TDnsServer>(Dns, Transport, false, tls_);
}

bool TDnsServer::KeepListening() { return ServiceLife->Alive(); }

int TDnsServer::PeerGroupBits() const { return Dns.Option.Ipv6PeerPrefix; }

void TDnsServer::TurnAway(int, const TAddress& peer, TSocketThreadBase::TAdmit why) {
  if (why == TSocketThreadBase::TAdmit::kPeerFullFirst)
    Log->Writef(TOneLog::kError, "DNS-SERVER ERROR Too many connections from [%s] (%d)",
                peer.Text().c_str(), kTcpPerPeer);
}

bool TDnsServer::Step() { return Transport == TTransport::Udp ? StepUdp() : StepTcp(); }

int TDnsServer::UdpLimit(uint16_t ednsPayload) {
  if (ednsPayload == 0) return kUdpPlain;
  return std::clamp<int>(ednsPayload, kUdpPlain, kEdnsPayload);
}

int TDnsServer::HandleQuery(TDns& dns, unsigned threadId, uint8_t* message, int length,
                            int capacity, const TDnsPeer& peer, TMode mode) {
  if (capacity < kResponseRoom) return 0;
  // Records behind the question are never used: they are not even read.
  const TDnsPacket query = TDnsPacket::QuestionOf(message, length);
  std::string name;
  uint16_t type = 0;
  uint16_t rrClass = 0;
  // A response is never answered: two servers would answer each other forever.
  if (query.Qr || !query.GetQuestion(name, type, rrClass)) return 0;

  int rcode = kRcodeNotImplemented;
  // Kept from one answer to the next of a thread: once they have grown to
  // the largest answer, filling them allocates nothing.
  thread_local std::vector<int32_t> ttls;
  thread_local std::vector<uint32_t> values;
  thread_local std::vector<std::string> names;
  thread_local std::vector<std::vector<uint8_t>> data;
  int count = 0;
  TDnsSecurity security = TDnsSecurity::Unchecked;
  bool officeOnly = false;
  if (dns.Views && rrClass == kClassIn) {
    const TLocalZones* view = dns.Views->ViewOf(peer.Address);
    if (view != nullptr) {
      const TLocalResult local = view->Find(name, type);
      if (local.Outcome != TLocalZones::TOutcome::NotLocal)
        return LocalResponse(dns, threadId, query, name, type, local, message, capacity, peer,
                             mode);
    }
    // The office's own names are neither told to others nor asked of the
    // world on their behalf.
    const TLocalZones* office = dns.Views->Office();
    officeOnly = view != office && office != nullptr &&
                 office->Find(name, type).Outcome != TLocalZones::TOutcome::NotLocal;
  }
  if (officeOnly || !dns.Access->Recursion(peer.Address)) {
    rcode = kRcodeRefused;
  } else if (mode == TMode::Fail) {
    rcode = kRcodeServerFailure;
  } else if (TResolver::Handles(type)) {
    count = dns.Upstream(threadId, name, type, TDnsAnswer{ttls, values, names, data, &security},
                         mode == TMode::CacheOnly);
    if (count == TResolver::kNotCached) return kNeedsLookup;
    rcode = RcodeOf(count);
    count = std::max(count, 0);
  }

  const int limit =
      std::min(capacity, peer.Transport == TTransport::Udp ? UdpLimit(query.EdnsPayload)
                                                           : int(TOrgDnsPacket::kMaxMessage));
  TOrgDnsPacket response(limit);
  // A client that asks with AD or DO learns that the answer was proven.
  const bool authentic = (query.Ad || query.EdnsDo) && security == TDnsSecurity::Secure &&
                         (rcode == 0 || rcode == kRcodeNameError);
  response.SetHeader({.Id = query.Id,
                      .Qr = true,
                      .Opcode = query.Opcode,
                      .Rd = query.Rd != 0,
                      .Ra = dns.Option.ClientMode == 0,
                      .Ad = authentic,
                      .Rcode = static_cast<uint8_t>(rcode)});
  if (query.EdnsPayload != 0) response.Reserve(TOrgDnsPacket::kOptLength);
  if (!response.AddQuestion(name, type, rrClass)) return 0;
  for (int i = 0; i < count; ++i) {
    const bool added =
        data[i].empty()
            ? response.AddAnswer(name, type, ttls[i], values[i], names[i], rrClass)
            : response.AddRecord(name, type, ttls[i], data[i].data(), int(data[i].size()), rrClass);
    if (added) continue;
    // Over UDP a cut answer says so, and the client asks again over TCP; a
    // TCP answer carries what fits.
    if (peer.Transport == TTransport::Udp) response.Truncate();
    break;
  }
  if (query.EdnsPayload != 0) response.AddOpt(kEdnsPayload);
  const int n = response.CopyTo(message);
  LogQuery(dns, peer, name, type, rcode, mode);
  return n;
}

void TDnsServer::LogQuery(TDns& dns, const TDnsPeer& peer, const std::string& name, uint16_t type,
                          int rcode, TMode mode) {
  if (!dns.Log->Enabled(TOneLog::kDebug)) return;
  // A peer name the cache does not hold is not looked up by a thread
  // that answers from the cache.
  std::string peerName;
  std::string peerAddress;
  dns.PeerName(dns.Option.Resolve, peer.Address, peerName, peerAddress, mode != TMode::Resolve);
  dns.Log->Writef(TOneLog::kDebug, "DNS-SERVER Connected(%s) from %s[%s] Query %s %s (RCode=%d)",
                  peer.Tls ? "TLS" : TransportName(peer.Transport), peerName.c_str(),
                  peerAddress.c_str(), LoggedName(name).c_str(), TypeName(type).c_str(), rcode);
}

int TDnsServer::LocalResponse(TDns& dns, unsigned threadId, const TDnsPacket& query,
                              const std::string& name, uint16_t type, const TLocalResult& local,
                              uint8_t* message, int capacity, const TDnsPeer& peer, TMode mode) {
  int rcode = local.Outcome == TLocalZones::TOutcome::NoName ? kRcodeNameError : 0;
  thread_local std::vector<int32_t> ttls;
  thread_local std::vector<uint32_t> values;
  thread_local std::vector<std::string> names;
  thread_local std::vector<std::vector<uint8_t>> data;
  int chased = 0;
  // An alias to a name of the outside world: its records as any other
  // answer, for those the server resolves for.
  if (!local.Chase.empty() && TResolver::Handles(type) && dns.Access->Recursion(peer.Address)) {
    chased = mode == TMode::Fail
                 ? TResolver::kLookupFailed
                 : dns.Upstream(threadId, local.Chase, type, TDnsAnswer{ttls, values, names, data},
                                mode == TMode::CacheOnly);
    if (chased == TResolver::kNotCached) return kNeedsLookup;
    if (chased < 0 && chased != TResolver::kNoAnswer) rcode = RcodeOf(chased);
    chased = std::max(chased, 0);
  }
  const int limit =
      std::min(capacity, peer.Transport == TTransport::Udp ? UdpLimit(query.EdnsPayload)
                                                           : int(TOrgDnsPacket::kMaxMessage));
  TOrgDnsPacket response(limit);
  response.SetHeader({.Id = query.Id,
                      .Qr = true,
                      .Opcode = query.Opcode,
                      .Aa = true,
                      .Rd = query.Rd != 0,
                      .Ra = dns.Option.ClientMode == 0,
                      .Rcode = static_cast<uint8_t>(rcode)});
  if (query.EdnsPayload != 0) response.Reserve(TOrgDnsPacket::kOptLength);
  if (!response.AddQuestion(name, type, kClassIn)) return 0;
  bool complete = true;
  for (size_t i = 0; complete && i < local.Records.size(); ++i) {
    const TZoneRecord& record = *local.Records[i];
    complete = response.AddRecord(local.Owners[i], record.Type, record.Ttl, record.Data.data(),
                                  int(record.Data.size()), kClassIn);
  }
  for (int i = 0; complete && i < chased; ++i)
    complete = data[i].empty()
                   ? response.AddAnswer(local.Chase, type, ttls[i], values[i], names[i], kClassIn)
                   : response.AddRecord(local.Chase, type, ttls[i], data[i].data(),
                                        int(data[i].size()), kClassIn);
  if (complete && local.Soa != nullptr) {
    // A negative answer is kept by the asker no longer than the SOA's minimum.
    const std::vector<uint8_t>& soa = local.Soa->Data;
    const int32_t minimum =
        int32_t(uint32_t(soa[soa.size() - 4]) << 24 | soa[soa.size() - 3] << 16 |
                soa[soa.size() - 2] << 8 | soa[soa.size() - 1]);
    response.AddRecord(local.Soa->Name, kTypeSoa, std::min(local.Soa->Ttl, minimum), soa.data(),
                       int(soa.size()), kClassIn, kSectionAuthority);
  }
  if (!complete && peer.Transport == TTransport::Udp) response.Truncate();
  if (query.EdnsPayload != 0) response.AddOpt(kEdnsPayload);
  const int n = response.CopyTo(message);
  LogQuery(dns, peer, name, type, rcode, mode);
  return n;
}

bool TDnsServer::StepUdp() {
  // Every datagram waiting is answered now, not one per wake-up, a batch
  // per receive and per send.
  if (!datagrams_) datagrams_ = std::make_unique<TDnsDatagrams>(kMaxDatagram);
  TDnsDatagrams& batch = *datagrams_;
  const unsigned thread = CurrentThreadNumber();
  const int handle = Socket->Handle;
  for (int taken = 0; taken < kDatagramsPerStep && ServiceLife->Alive();) {
    const int got = batch.Receive(handle);
    taken += got;
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < got; ++i) {
      const sockaddr_storage& from = batch.From(i);
      const TAddress source = TAddress::FromSockaddr(from);
      if (!Dns.Access->Admit(source, now)) continue;
      const int n = HandleQuery(Dns, thread, batch.Data(i), batch.Length(i), batch.SlotBytes(),
                                TDnsPeer{source, TTransport::Udp}, TMode::CacheOnly);
      if (n == kNeedsLookup) {
        Defer(Dns, handle, from,
              std::make_shared<const std::vector<uint8_t>>(batch.Data(i),
                                                           batch.Data(i) + batch.Length(i)));
      } else if (n > 0) {
        batch.Reply(i, n);
      }
    }
    batch.Flush(handle);
    if (got < TDnsDatagrams::kBatch) break;  // nothing more waiting
  }
  return ServiceLife->Alive();
}

void TDnsServer::Defer(TDns& dns, int handle, const sockaddr_storage& from,
                       std::shared_ptr<const std::vector<uint8_t>> query) {
  auto answer = [&dns, query, handle, from](bool run) {
    std::vector<uint8_t> buffer(*query);
    buffer.resize(size_t(TOrgDnsPacket::kMessageSize) + query->size());
    const int n =
        HandleQuery(dns, CurrentThreadNumber(), buffer.data(), int(query->size()),
                    int(buffer.size()), TDnsPeer{TAddress::FromSockaddr(from), TTransport::Udp},
                    run ? TMode::Resolve : TMode::Fail);
    if (n <= 0) return;
    // Cut short by the stop: the next start answers it, when there is one.
    const bool failed = (buffer[3] & 0x0F) == kRcodeServerFailure;
    if (failed && !dns.Life->Alive() && dns.ParkQuery({handle, from, *query})) return;
    sendto(handle, buffer.data(), n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&from),
           SockaddrLength(from));
  };
  std::string name;
  uint16_t type = 0;
  uint16_t rrClass = 0;
  TDnsPacket::QuestionOf(query->data(), int(query->size())).GetQuestion(name, type, rrClass);
  const TAddress source = PeerGroup(TAddress::FromSockaddr(from), dns.Option.Ipv6PeerPrefix);
  if (!dns.Lookups->Submit(source, std::move(name), answer)) answer(false);
}

bool TDnsServer::ReadFully(char* dest, int length, int reads) {
  int have = 0;
  for (int read = 0; have < length && read < reads; ++read) {
    const int got = Socket->BlockRecv(ServiceLife, dest + have, length - have);
    if (got < 0) return false;
    have += got;
  }
  return have == length;
}

bool TDnsServer::StartTls() {
  const std::shared_ptr<const TTlsContext> context = Dns.TlsContext();
  std::string error = "no certificate";
  if (context && Socket->StartTls(ServiceLife, *context, kTlsHandshakeSeconds, TTlsPeer{}, error))
    return true;
  Log->Writef(TOneLog::kDebug, "DNS-SERVER ERROR TLS handshake failed (%s) from [%s]",
              error.c_str(), Socket->Peer().Text().c_str());
  return false;
}

bool TDnsServer::StepTcp() {
  if (tls_ && answered_ == 0 && !StartTls()) return false;
  uint8_t prefix[2];
  // Over TLS the connection stays open for the client's next questions
  // (RFC 7858 3.4), for as long as it keeps asking.
  if (!ReadFully(reinterpret_cast<char*>(prefix), 2, answered_ == 0 ? kTcpReads : kTlsIdleReads))
    return false;
  const int length = (prefix[0] << 8) | prefix[1];
  std::vector<uint8_t> buffer(std::max(length, int(TOrgDnsPacket::kMaxMessage)) + 2);
  uint8_t* message = buffer.data() + 2;
  if (!ReadFully(reinterpret_cast<char*>(message), length, kTcpReads)) return false;
  KeepSession();  // it has its question: no longer idle
  const int n =
      HandleQuery(Dns, CurrentThreadNumber(), message, length, static_cast<int>(buffer.size()) - 2,
                  TDnsPeer{Socket->Peer(), TTransport::Tcp, tls_});
  if (n > 0) {
    // Length and message leave in one send.
    buffer[0] = static_cast<uint8_t>(n >> 8);
    buffer[1] = static_cast<uint8_t>(n);
    if (Socket->BlockSend(ServiceLife, reinterpret_cast<const char*>(buffer.data()), n + 2) !=
        n + 2)
      return false;
  }
  // Plain TCP: one query per connection.
  return tls_ && ++answered_ < kTlsQueries;
}

}  // namespace pelmar
