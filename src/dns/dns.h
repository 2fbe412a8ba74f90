// The DNS service: the options read from dns.conf (`TDnsOption`,
// dns/dnsoption.h), the DNS log channel, the record cache with the root hints of named.ca, the
// resolver every other subsystem uses, and the DNS server listeners.
//
//   TDns(life, log, owner, confPath, dataDir, relayTrusted, sockets): reads
//     the options, opens the log channel, loads named.ca into the cache
//     and, with a worker registry, starts the listeners: on the sockets
//     `sockets` keeps (when given; it outlives the service, so that the
//     next one answers on the same sockets), else on sockets of its own.
//     `relayTrusted` tells the addresses the relay rules trust, which the
//     server resolves for unless dns.conf names its own RecursionHosts.
//     Problems are logged; creation itself never fails.
//   TDns::Lookup(thread, name, ttls, values, names, type): resolves A, NS,
//     CNAME, PTR, MX, AAAA or TXT through the cache and, when needed, the
//     name servers; returns the number of results (0: none, or a type it
//     does not handle; kNoSuchName: the name does not exist; kLookupFailed:
//     no server answered, or a bound ended the lookup).
//   TDns::Lookup(thread, name, type, answer, cacheOnly): the same with the
//     record data and every outcome TResolver::Lookup tells apart, and what
//     validation made of the answer (`TDnsAnswer::Security`: Secure for an
//     answer proven from the trust anchors; a bogus one is a failure).
//   The office's local names (TLocalViews, read at creation) answer the
//     lookups of the machine itself before the cache and the servers do;
//     `localFiles`, when given, outlives the service so that a file
//     refused at a reload leaves its former names served.
//   TDns::Upstream(thread, name, type, answer, cacheOnly): Lookup past the
//     local names, for the answers of the DNS server, which chooses the
//     view by its source.
//   TDns::PeerName(resolve, address, name, addressText, cacheOnly): the
//     texts servers write into their "connected" log lines; a name found
//     with a blank or a control byte in it is no host name and gives none.
//   TDns::ReverseName(name, out): the in-addr.arpa or ip6.arpa name of an
//     address.
//
// Names inside the DNS subsystem are texts ending in "." (the root is ".").
// Without a worker registry the service neither listens nor asks any server:
// only what the cache holds resolves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dns/dnsoption.h"
#include "dns/dnsservertimes.h"
#include "dns/localviews.h"
#include "dns/mailrecords.h"
#include "foundation/lifetime.h"
#include "foundation/workercount.h"
#include "net/address.h"
#include "net/listenerstate.h"

namespace pelmar {

class TLog;
class TOneLog;
class TDnsCache;
class TDnsAccess;
class TDnsLookups;
class TDnsPacket;
class TDnsSockets;
struct TDnsParked;
class TResolver;
struct TDnsAnswer;
class TSocketThreadBase;
class TTrustAnchors;
class TValidator;
class TDenialCache;
class TServerTls;
class TTlsContext;

class TDns {
 public:
  static constexpr int kMaxResults = 100;
  static constexpr int kLookupFailed = -1;  // as TResolver::kLookupFailed
  static constexpr int kNoSuchName = -2;    // as TResolver::kNoSuchName

  // `owner` may be null: then nothing listens and no query is sent.
  TDns(TLifetime* life, TLog* log, TSocketThreadBase* owner, const std::string& confPath,
       const std::string& dataDir, std::function<bool(const TAddress&)> relayTrusted = {},
       TDnsSockets* sockets = nullptr, const TMailNames& mail = {},
       TLocalFiles* localFiles = nullptr);
  // Waits until every DNS server worker has ended.
  ~TDns();
  TDns(const TDns&) = delete;
  TDns& operator=(const TDns&) = delete;

  // Types handled: A 1, NS 2, PTR 12, MX 15. For each result, `ttls` gets
  // its TTL, `values` the IPv4 address (network order) for A or the
  // preference for MX, `names` the target name for NS, PTR and MX. The
  // vectors are replaced. A PTR lookup takes an address text or an
  // in-addr.arpa or ip6.arpa name.
  int Lookup(unsigned threadId, const std::string& name, std::vector<int32_t>& ttls,
             std::vector<uint32_t>& values, std::vector<std::string>& names, uint16_t type);
  int Lookup(unsigned threadId, const std::string& name, uint16_t type, const TDnsAnswer& answer,
             bool cacheOnly);
  int Upstream(unsigned threadId, const std::string& name, uint16_t type, const TDnsAnswer& answer,
               bool cacheOnly);

  // 127.0.0.1 and ::1 are "localhost"; otherwise, with `resolve` 1, the
  // first PTR name found (ending in "."), else empty.
  void PeerName(int resolve, const TAddress& address, std::string& name, std::string& addressText,
                bool cacheOnly = false);

  static bool ReverseName(const std::string& name, std::string& out);

  // One question to one server (over TCP when `tcp`, with the EDNS(0)
  // record when `edns`), waited for (at most `limit`, 3 seconds unless
  // told): true with a complete answer in `answer`.
  bool AskServer(unsigned threadId, const TAddress& server, std::unique_ptr<TDnsPacket>& answer,
                 uint16_t qclass, uint16_t type, const std::string& name, bool tcp = false,
                 bool edns = true, std::chrono::milliseconds limit = std::chrono::seconds(3));

  TSocketThreadBase* Owner;
  std::string DataDir;
  TLifetime* Life;
  TDnsOption Option;
  std::unique_ptr<TDnsCache> Cache;
  std::unique_ptr<TOneLog> Log;
  TWorkerCount Running;  // DNS server workers alive
  // DNS over TLS answers with the certificate `source` holds at each
  // handshake (the mail server's, renewed in place); until this is called,
  // and without a certificate, its handshakes fail.
  void SetTls(std::shared_ptr<const TServerTls> source);
  std::shared_ptr<const TTlsContext> TlsContext() const;
  // Keeps a UDP question for the next start (see TDnsSockets::Park);
  // false when the sockets end with this service.
  bool ParkQuery(const TDnsParked& question);

  std::unique_ptr<TDnsAccess> Access;
  // Set while answers are validated (DnssecValidation and a trust anchor).
  std::unique_ptr<TTrustAnchors> Anchors;
  std::unique_ptr<TValidator> Validator;
  std::unique_ptr<TDenialCache> Denials;
  // The names answered here without asking anyone; null when there are none.
  std::unique_ptr<TLocalViews> Views;
  std::unique_ptr<TDnsLookups> Lookups;
  TDnsSockets* Sockets = nullptr;  // the listeners' sockets
  // Every listener dns.conf asks for (TCP and UDP per bind address), as its
  // start came out; empty without an owner.
  TListenerStates Listeners;

  // The DNS server's lookups that may run at once, wait, and be one source's.
  // A lookup waits for its name servers on its own thread, so the threads
  // bound how many questions to name servers are out at once. One source
  // may have half the queue: a forwarder asks for a whole office at once.
  static constexpr int kLookupThreads = 128;
  static constexpr int kLookupsQueued = 1024;
  static constexpr int kLookupsPerSource = kLookupsQueued / 2;
  // Half the threads at most for one zone: servers that stall keep the
  // other half for everyone else.
  static constexpr int kLookupsPerZone = kLookupThreads / 2;
  // Answers renewed before they run out at once, at most.
  static constexpr size_t kPrefetches = 16;
  // What the resolver knows of the name servers' round trips.
  TServerTimes Servers;

 private:
  void LoadRootHints();
  // Renews an answer in use on a lookup thread, unless it is already being
  // renewed or kPrefetches are.
  void Prefetch(const std::string& name, uint16_t type);
  // Reads the trust anchors (made from the packaged root key when the file
  // is missing) and sets up validation; logs why when it can't.
  void StartValidation();
  // Reads the local names of the DNS directory (a refused file's former
  // contents from `files`, which may be null); logs what it can't read.
  void LoadLocalNames(const TMailNames& mail, TLocalFiles* files);
  // The answer the office's local names give, if they hold the name.
  std::optional<int> LocalLookup(unsigned threadId, const std::string& name, uint16_t type,
                                 const TDnsAnswer& answer, bool cacheOnly);
  // The zone whose servers a lookup of `name` asks first: the closest one
  // the cache knows ("" in forwarding mode).
  std::string ZoneOf(const std::string& name);

  std::unique_ptr<TResolver> Resolver;
  std::unique_ptr<TDnsSockets> ownSockets_;
  mutable std::mutex tlsLock_;  // guards tls_
  std::shared_ptr<const TServerTls> tls_;
  std::mutex prefetchLock_;            // guards prefetching_
  std::set<std::string> prefetching_;  // "name type" of the answers being renewed
};

}  // namespace pelmar
