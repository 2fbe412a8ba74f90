// The DNS service object and its options. See dns.h.
#include "dns/dns.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "dns/dnsaccess.h"
#include "dns/dnscache.h"
#include "dns/dnsclient.h"
#include "dns/dnspacket.h"
#include "dns/dnsresolver.h"
#include "dns/dnssecanchor.h"
#include "dns/dnssecdenialcache.h"
#include "dns/dnssecvalidator.h"
#include "dns/dnslookups.h"
#include "dns/dnsserver.h"
#include "dns/dnssockets.h"
#include "foundation/conf.h"
#include "foundation/cp932.h"
#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "net/interfaces.h"
#include "net/socket.h"
#include "net/hostlist.h"
#include "net/tls.h"

namespace pelmar {

namespace {

// Builds and runs the DNS service. The constructor reads the options, creates log, cache, access
// rules, local names, lookup queue and resolver in the order they need each other, and starts the
// listeners last. Lookup tries the office's local names first and leaves the rest to the resolver,
// which works on the cache and calls back into AskServer to question a server. Renewals of answers
// in use go through the same lookup queue. The destructor stops that queue and waits for the
// workers before it takes the resolver apart.
const TSjisText kNoNamedCa(
    "「設定(S)」-「DNSサーバ(D)」-「ドメイン定義ディレクトリ」に指定したパスで、"
    "「named.ca」が見つかりません");

// Where Debian's dns-root-data package keeps the root zone's key.
const char kPackagedRootKey[] = "/usr/share/dns/root.key";

}  // namespace

// ---------------------------------------------------------------------------
// TDns

TDns::TDns(TLifetime* life, TLog* log, TSocketThreadBase* owner, const std::string& confPath,
           const std::string& dataDir, std::function<bool(const TAddress&)> relayTrusted,
           TDnsSockets* sockets, const TMailNames& mail, TLocalFiles* localFiles)
    : Owner(owner), DataDir(dataDir), Life(life), Option(dataDir), Sockets(sockets) {
  // The log can't be opened before the options name its directory and level, so problems met while
  // reading them are collected here and written once Log exists.
  std::vector<std::string> errors;
  Option.ReadOption(confPath, errors);
  Option.DnsDir = InDataDir(DataDir, Option.DnsDir);
  Option.DnsLogDir = InDataDir(DataDir, Option.DnsLogDir);

  std::error_code ec;
  std::filesystem::create_directories(Option.DnsLogDir, ec);
  Log = std::make_unique<TOneLog>(log, Option.DnsLogDir + "dns", Option.LogLevel, Option.LogType);
  for (const std::string& error : errors) Log->Write(TOneLog::kError, "DNS-SERVER ERROR " + error);

  // The cache is bounded twice, by its number of entries and by bytes: CacheSize entries, and
  // CacheSize times kBytesPerEntry bytes.
  Cache =
      std::make_unique<TDnsCache>(Life, Log.get(), size_t(Option.CacheSize), TDnsCache::TClock{},
                                  size_t(Option.CacheSize) * TDnsCache::kBytesPerEntry);
  LoadRootHints();
  Access = std::make_unique<TDnsAccess>(Option.RecursionHosts, std::move(relayTrusted),
                                        Option.RateLimit, Option.Ipv6PeerPrefix);
  // Must follow the creation of Access: the local views keep a bare pointer to it for their
  // recursion check.
  LoadLocalNames(mail, localFiles);
  // The zone callback uses Resolver, which is created only further down, so nothing may be
  // submitted to Lookups before that.
  Lookups = std::make_unique<TDnsLookups>(
      kLookupThreads, kLookupsQueued, kLookupsPerSource,
      [this](const std::string& name) { return ZoneOf(name); }, kLookupsPerZone);

  // Without an owner the function stays empty, which leaves the resolver with no way to question a
  // server.
  TResolver::TAsk ask;
  if (Owner != nullptr)
    ask = [this](unsigned thread, const TAddress& server, std::unique_ptr<TDnsPacket>& answer,
                 uint16_t qclass, uint16_t type, const std::string& name, bool tcp, bool edns,
                 std::chrono::milliseconds limit) {
      return AskServer(thread, server, answer, qclass, type, name, tcp, edns, limit);
    };
  Resolver = std::make_unique<TResolver>(Life, *Cache, *Log, Option.ClientMode, std::move(ask));
  Resolver->Asking = [this](const std::string& zone) { Lookups->Asking(zone); };
  Resolver->Servers = &Servers;
  Resolver->StaleFor = std::chrono::seconds(Option.StaleAnswers);
  if (Owner != nullptr)
    Resolver->Prefetch = [this](const std::string& name, uint16_t type) { Prefetch(name, type); };
  // Has to come after the resolver is created, because StartValidation hangs the validator and the
  // denial cache on it.
  if (Option.DnssecValidation != 0) StartValidation();

  if (Owner == nullptr) return;
  if (Sockets == nullptr) {
    // ownSockets_ is also the mark ParkQuery goes by: when it is set, the sockets end with this
    // service and no question can be kept for a next start.
    ownSockets_ = std::make_unique<TDnsSockets>();
    Sockets = ownSockets_.get();
  }
  // Sockets of a former start that this one does not listen on are closed.
  Sockets->BeginRound();
  // From here on workers may use this object, so whatever they reach through it must be set up
  // above.
  TDnsServer::StartListeners(*this);
  Sockets->EndRound();
  // What the former start took in and could not answer is answered now.
  for (TDnsParked& parked : Sockets->TakeParked())
    TDnsServer::Defer(*this, parked.Handle, parked.From,
                      std::make_shared<const std::vector<uint8_t>>(std::move(parked.Query)));
}

void TDns::StartValidation() {
  const std::string path = InDataDir(Option.DnsDir, Option.TrustAnchorFile);
  std::error_code ec;
  // The packaged key is copied only when the anchor file is missing, so an existing file is kept
  // as it is. If the copy fails, nothing is logged here and Load below decides the outcome.
  if (!std::filesystem::exists(path, ec) && std::filesystem::copy_file(kPackagedRootKey, path, ec))
    Log->Writef(TOneLog::kNormal, "DNS-SERVER DNSSEC trust anchor %s made from %s", path.c_str(),
                kPackagedRootKey);
  auto anchors = std::make_unique<TTrustAnchors>();
  std::vector<std::string> problems;
  const bool loaded = anchors->Load(path, problems);
  for (const std::string& problem : problems)
    Log->Write(TOneLog::kError, "DNS-SERVER ERROR DNSSEC " + problem);
  // Returning here leaves Validator null, and AskServer then sends its questions without the
  // DNSSEC setting. The service itself goes on.
  if (!loaded) {
    Log->Write(TOneLog::kError, "DNS-SERVER ERROR DNSSEC validation off: no trust anchor");
    return;
  }
  Anchors = std::move(anchors);
  // The validator refers to the anchors object, so Anchors must stay in place as long as Validator
  // exists.
  Validator = std::make_unique<TValidator>(*Anchors, Log.get());
  Denials = std::make_unique<TDenialCache>();
  Resolver->Validator = Validator.get();
  Resolver->Denials = Denials.get();
}

void TDns::LoadLocalNames(const TMailNames& mail, TLocalFiles* files) {
  // The office reaches the server on the machine's own addresses, not on
  // loopback or a link's.
  std::vector<TAddress> addresses;
  for (const TAddress& address : InterfaceAddresses())
    if (!address.IsLoopback() && !address.IsLinkLocal() && !address.IsUnspecified())
      addresses.push_back(address);
  std::vector<TConfProblem> problems;
  auto views = std::make_unique<TLocalViews>(
      Option.DnsDir, Option.LocalZoneHosts,
      [access = Access.get()](const TAddress& address) { return access->Recursion(address); },
      Option.MailRecords != 0 ? &mail : nullptr, addresses, files, problems);
  // A problem with a line number is logged as "path:12: text", one without as "path: text".
  for (const TConfProblem& problem : problems)
    Log->Writef(TOneLog::kError, "DNS-SERVER ERROR %s%s: %s", problem.Path.c_str(),
                problem.Line > 0 ? Format(":%d", problem.Line).c_str() : "", problem.Text.c_str());
  // Views stays null when there are no local names, and Lookup then goes straight to the resolver.
  if (views->Empty()) return;
  Log->Write(TOneLog::kNormal, "DNS-SERVER Local names (" + views->Summary() + ")");
  Views = std::move(views);
}

// An empty result means the local names have no say and the caller should ask the resolver. A
// number is final, even 0 (the name exists without records of this type) or kNoSuchName.
std::optional<int> TDns::LocalLookup(unsigned threadId, const std::string& name, uint16_t type,
                                     const TDnsAnswer& answer, bool cacheOnly) {
  const TLocalZones* office = Views ? Views->Office() : nullptr;
  if (office == nullptr) return std::nullopt;
  std::string target = name;
  // A PTR question may hold an address text, so it is brought into its reverse name before the
  // search; a text that can't be converted is left to the resolver.
  if (type == kTypePtr && !TResolver::ReverseName(name, target)) return std::nullopt;
  const TLocalZones::TResult found = office->Find(target, type);
  if (found.Outcome == TLocalZones::TOutcome::NotLocal) return std::nullopt;
  // The search ended at a name to be followed elsewhere. Upstream goes past the local names, so
  // the lookup can't come back here and loop.
  if (!found.Chase.empty()) return Upstream(threadId, found.Chase, type, answer, cacheOnly);
  answer.Clear();
  // Not signed, but never from outside: what DANE needs is missing, nothing is forged.
  if (answer.Security != nullptr) *answer.Security = TDnsSecurity::Insecure;
  if (found.Outcome == TLocalZones::TOutcome::NoName) return kNoSuchName;
  int count = 0;
  for (const TZoneRecord* record : found.Records) {
    if (record->Type != type) continue;  // the aliases that led to them
    const uint8_t* data = record->Data.data();
    const int length = int(record->Data.size());
    uint32_t value = 0;
    std::string named;
    std::vector<uint8_t> bytes;
    if (type == kTypeA) {
      // The four bytes are copied as they stand, which keeps the address in network order.
      std::memcpy(&value, data, 4);
    } else if (type == kTypeMx) {
      // The preference comes first, high byte first: bytes 0 and 10 give 10. The exchanger's name
      // starts after these two bytes.
      value = uint32_t(data[0] << 8 | data[1]);
      named = LabelsToName(data + 2, length - 2);
    } else if (IsNameType(type)) {
      named = LabelsToName(data, length);
    } else {
      bytes = record->Data;
    }
    // The four lists run in parallel: each record adds one entry to every list, with 0 or an empty
    // value where its type has nothing to put, so one index fits them all.
    answer.Ttls.push_back(record->Ttl);
    answer.Values.push_back(value);
    answer.Names.push_back(std::move(named));
    answer.Data.push_back(std::move(bytes));
    ++count;
  }
  return count;
}

std::string TDns::ZoneOf(const std::string& name) {
  // A forwarder answers for every zone alike: nothing to tell apart.
  if (Option.ClientMode != 0 || name.empty()) return "";
  std::vector<std::string> servers;
  std::string zone;
  // When no servers are found the zone is given as "", the same as in forwarding mode.
  return Resolver->FindServers(CurrentThreadNumber(), name, servers, zone) > 0 ? zone : "";
}

bool TDns::ParkQuery(const TDnsParked& question) {
  return ownSockets_ == nullptr && Sockets != nullptr && Sockets->Park(question);
}

TDns::~TDns() {
  // Lookups in progress see the stop and answer with what they have.
  Lookups->Stop();
  // Workers still use the resolver and the cache, so both may go only after the last worker has
  // ended. The resolver goes first, since it holds pointers or references to the validator and the
  // cache.
  Running.WaitNone();
  Resolver.reset();
  Validator.reset();
  Cache.reset();
}

void TDns::LoadRootHints() {
  // The name is simply appended, so DnsDir has to end with a path separator.
  const std::string path = Option.DnsDir + "named.ca";
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec))
    Cache->LoadHints(CurrentThreadNumber(), path, ".");
  else Log->Write(TOneLog::kError, kNoNamedCa.str());
}

int TDns::Lookup(unsigned threadId, const std::string& name, std::vector<int32_t>& ttls,
                 std::vector<uint32_t>& values, std::vector<std::string>& names, uint16_t type) {
  // The header repeats these two values so that its users need not include the resolver; the build
  // stops if they ever differ.
  static_assert(kLookupFailed == TResolver::kLookupFailed);
  static_assert(kNoSuchName == TResolver::kNoSuchName);
  std::vector<std::vector<uint8_t>> data;
  const int count = Lookup(threadId, name, type, TDnsAnswer{ttls, values, names, data}, false);
  // Callers of this form don't tell "no answer" from "no records", so both become 0. The other
  // negative results pass through, and the raw record data is dropped.
  return count == TResolver::kNoAnswer ? 0 : count;
}

int TDns::Lookup(unsigned threadId, const std::string& name, uint16_t type,
                 const TDnsAnswer& answer, bool cacheOnly) {
  // The test is whether a result is present, not its value: a local 0 is returned as it is and
  // doesn't fall through to the resolver.
  if (Views)
    if (std::optional<int> local = LocalLookup(threadId, name, type, answer, cacheOnly))
      return *local;
  return Resolver->Lookup(threadId, name, type, answer, cacheOnly);
}

int TDns::Upstream(unsigned threadId, const std::string& name, uint16_t type,
                   const TDnsAnswer& answer, bool cacheOnly) {
  return Resolver->Lookup(threadId, name, type, answer, cacheOnly);
}

void TDns::PeerName(int resolve, const TAddress& address, std::string& name,
                    std::string& addressText, bool cacheOnly) {
  Resolver->PeerName(resolve, address, name, addressText, cacheOnly);
}

bool TDns::ReverseName(const std::string& name, std::string& out) {
  return TResolver::ReverseName(name, out);
}

bool TDns::AskServer(unsigned threadId, const TAddress& server, std::unique_ptr<TDnsPacket>& answer,
                     uint16_t qclass, uint16_t type, const std::string& name, bool tcp, bool edns,
                     std::chrono::milliseconds limit) {
  // Cleared first, so that a former answer can't be taken for this one when the question fails.
  answer.reset();
  if (Owner == nullptr) return false;
  TDnsClient client(Life, *Log, threadId);
  client.TimeLimit = limit;
  // A forwarder is asked to do the whole resolution; in the other mode the resolver follows the
  // zones itself.
  client.Recursion = Option.ClientMode != 0;
  client.Tcp = tcp;
  client.Edns = edns;
  client.Dnssec = Validator != nullptr;
  return client.Ask(server, qclass, type, name, answer);
}

void TDns::SetTls(std::shared_ptr<const TServerTls> source) {
  std::lock_guard hold(tlsLock_);
  tls_ = std::move(source);
}

std::shared_ptr<const TTlsContext> TDns::TlsContext() const {
  std::lock_guard hold(tlsLock_);
  // Current is read on each call, so a renewed certificate takes effect without another SetTls.
  // The lock keeps tls_ from being swapped during the read.
  return tls_ ? tls_->Current() : nullptr;
}

void TDns::Prefetch(const std::string& name, uint16_t type) {
  const std::string key = name + " " + std::to_string(type);
  {
    std::lock_guard hold(prefetchLock_);
    // The size is tested first, so a full set takes in no new key; insert then refuses a name and
    // type already being renewed. With kPrefetches at 16, a seventeenth renewal is dropped, not
    // queued.
    if (prefetching_.size() >= kPrefetches || !prefetching_.insert(key).second) return;
  }
  // Frees the key whether or not the renewal runs. It takes prefetchLock_ itself, which is why the
  // lock above ends before Submit: calling renew(false) on this thread with the lock held would
  // hang.
  auto renew = [this, name, type, key](bool run) {
    if (run) Resolver->Renew(CurrentThreadNumber(), name, type);
    std::lock_guard hold(prefetchLock_);
    prefetching_.erase(key);
  };
  Log->Write(TOneLog::kTrace,
             Format("DNS-SERVER Prefetch %s %s", name.c_str(), TypeName(type).c_str()));
  // The service itself asks: it counts as one source of its own.
  if (!Lookups->Submit(TAddress::Any(TFamily::kV4), name, renew)) renew(false);
}

}  // namespace pelmar
