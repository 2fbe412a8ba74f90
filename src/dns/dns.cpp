// The DNS service object and its options. See dns.h.
#include "dns/dns.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "dns/dnsaccess.h"
#include "dns/dnscache.h"
#include "dns/dnsclient.h"
#include "dns/dnspacket.h"
#include "dns/dnslookups.h"
#include "dns/dnsserver.h"
#include "dns/dnssockets.h"
#include "foundation/conf.h"
#include "foundation/cp932.h"
#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "net/socket.h"
#include "relay/acl.h"

namespace pelmar {

namespace {

const TSjisText kNoNamedCa(
    "「設定(S)」-「DNSサーバ(D)」-「ドメイン定義ディレクトリ」に指定したパスで、"
    "「named.ca」が見つかりません");

constexpr int kStopPollMs = 100;
constexpr int kAskPollMs = 10;

// Keys of dns.conf, each compared over its given number of characters in
// this order (so "DnsLogDir" is not taken for "DnsDir").
enum class TKey {
  DnsDir,
  ClientMode,
  Port,
  LogLevel,
  LogType,
  DnsLogDir,
  BindAddr,
  Resolve,
  Threads,
  CacheSize,
  RateLimit,
  RecursionHosts,
};
struct TKeyText {
  const char* Text;
  int Length;
  TKey Key;
};
constexpr TKeyText kKeys[] = {
    {"DnsDir", 6, TKey::DnsDir},       {"ClientMode", 9, TKey::ClientMode},
    {"Port", 4, TKey::Port},           {"LogLevel", 8, TKey::LogLevel},
    {"LogType", 7, TKey::LogType},     {"DnsLogDir", 9, TKey::DnsLogDir},
    {"BindAddr", 8, TKey::BindAddr},   {"Resolve", 7, TKey::Resolve},
    {"Threads", 7, TKey::Threads},     {"CacheSize", 9, TKey::CacheSize},
    {"RateLimit", 9, TKey::RateLimit}, {"RecursionHosts", 14, TKey::RecursionHosts},
};

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

int Number(const std::string& text) { return int(std::strtol(text.c_str(), nullptr, 10)); }

}  // namespace

// ---------------------------------------------------------------------------
// TDnsOption

TDnsOption::TDnsOption(const std::string& dataDir) : DnsDir(dataDir), DnsLogDir(dataDir + "log/") {}

bool TDnsOption::ReadOption(const std::string& path, std::vector<std::string>& errors) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  TFile file(path, TFile::kLargeBuffer, TFile::kRead);
  if (!file.Ok()) return false;
  std::string line;
  while (file.ReadLine(line, TFile::kLargeBuffer)) {
    ChopLineEnd(line);
    if (line.empty() || line[0] == '#') continue;
    if (HoldsControl(line)) {
      errors.push_back(ControlCharacterError(path, file.LineNumber()));
      continue;
    }
    const TKeyText* key = nullptr;
    for (const TKeyText& k : kKeys)
      if (IsKey(line, std::string_view(k.Text, k.Length))) {
        key = &k;
        break;
      }
    if (key == nullptr) {
      errors.push_back(Format("Syntax Error [%s:%s]", path.c_str(), line.c_str()));
      continue;
    }
    const std::vector<std::string> values = SplitValues(line);
    if (key->Key == TKey::RecursionHosts) {
      RecursionHosts.clear();
      TAcl check;
      for (const std::string& token : values) {
        if (check.AclAdd(token)) RecursionHosts.push_back(token);
        else errors.push_back(Format("Syntax Error [%s:%s]", path.c_str(), line.c_str()));
      }
      continue;
    }
    if (key->Key == TKey::BindAddr) {
      BindAddr.assign(values.begin(),
                      values.begin() + std::min<size_t>(values.size(), kMaxBindAddr));
      BindCount = int(BindAddr.size());
      continue;
    }
    if (values.empty()) continue;
    const std::string& value = values[0];
    switch (key->Key) {
      case TKey::DnsDir:
        DnsDir = WithSlash(value);
        break;
      case TKey::DnsLogDir:
        DnsLogDir = WithSlash(value);
        break;
      case TKey::ClientMode:
        ClientMode = Number(value);
        break;
      case TKey::Port:
        Port = Number(value);
        break;
      case TKey::LogLevel:
        LogLevel = Number(value);
        break;
      case TKey::LogType:
        LogType = Number(value);
        break;
      case TKey::Resolve: {
        const int resolve = Number(value);
        if (resolve == 0 || resolve == 1) Resolve = resolve;
        break;
      }
      case TKey::Threads:
        Threads = std::clamp(Number(value), 1, kMaxThreads);
        break;
      case TKey::CacheSize:
        CacheSize = std::max(Number(value), kMinCacheSize);
        break;
      case TKey::RateLimit:
        RateLimit = std::max(Number(value), 0);
        break;
      case TKey::BindAddr:
      case TKey::RecursionHosts:
        break;
    }
  }
  return true;
}

bool TDnsOption::WriteOption(const std::string& path) const {
  auto joined = [](const std::vector<std::string>& tokens) {
    std::string out;
    for (const std::string& t : tokens) out += (out.empty() ? "" : " ") + t;
    return out;
  };
  std::string text = Format(
      "DnsDir=\"%s\"\nDnsLogDir=\"%s\"\nLogLevel=%d\nLogType=%d\nClientMode=%d\n"
      "BindAddr=%s\nResolve=%d\nPort=%d\n",
      DnsDir.c_str(), DnsLogDir.c_str(), LogLevel, LogType, ClientMode, joined(BindAddr).c_str(),
      Resolve, Port);
  // The later settings only when they differ from their defaults: a file
  // with none of them stays as it always was.
  const TDnsOption defaults;
  if (Threads != defaults.Threads) text += Format("Threads=%d\n", Threads);
  if (CacheSize != defaults.CacheSize) text += Format("CacheSize=%d\n", CacheSize);
  if (RateLimit != defaults.RateLimit) text += Format("RateLimit=%d\n", RateLimit);
  if (!RecursionHosts.empty())
    text += Format("RecursionHosts=%s\n", joined(RecursionHosts).c_str());
  TFile file(path, TFile::kSmallBuffer, TFile::kWrite);
  return file.WriteText(text) == int(text.size()) && file.Close();
}

// ---------------------------------------------------------------------------
// TDns

TDns::TDns(std::atomic<int>* life, TLog* log, TSocketThreadBase* owner, const std::string& confPath,
           const std::string& dataDir, std::function<bool(uint32_t)> relayTrusted,
           TDnsSockets* sockets)
    : Owner(owner), DataDir(dataDir), Alive(life), Option(dataDir), Sockets(sockets) {
  std::vector<std::string> errors;
  Option.ReadOption(confPath, errors);
  Option.DnsDir = InDataDir(DataDir, Option.DnsDir);
  Option.DnsLogDir = InDataDir(DataDir, Option.DnsLogDir);

  std::error_code ec;
  std::filesystem::create_directories(Option.DnsLogDir, ec);
  Log = std::make_unique<TOneLog>(log, Option.DnsLogDir + "dns", Option.LogLevel, Option.LogType);
  for (const std::string& error : errors) Log->Write(TOneLog::kError, "DNS-SERVER ERROR " + error);

  Cache =
      std::make_unique<TDnsCache>(Alive, Log.get(), size_t(Option.CacheSize), TDnsCache::TClock{},
                                  size_t(Option.CacheSize) * TDnsCache::kBytesPerEntry);
  LoadRootHints();
  Access = std::make_unique<TDnsAccess>(Option.RecursionHosts, std::move(relayTrusted),
                                        Option.RateLimit);
  Lookups = std::make_unique<TDnsLookups>(kLookupThreads, kLookupsQueued, kLookupsPerSource);

  TResolver::TAsk ask;
  if (Owner != nullptr)
    ask = [this](unsigned thread, uint32_t server, std::unique_ptr<TDnsPacket>& answer,
                 uint16_t qclass, uint16_t type, const std::string& name, bool tcp, bool edns) {
      return AskServer(thread, server, answer, qclass, type, name, tcp, edns);
    };
  Resolver = std::make_unique<TResolver>(Alive, *Cache, *Log, Option.ClientMode, std::move(ask));

  if (Owner == nullptr) return;
  if (Sockets == nullptr) {
    ownSockets_ = std::make_unique<TDnsSockets>();
    Sockets = ownSockets_.get();
  }
  // Sockets of a former start that this one does not listen on are closed.
  Sockets->BeginRound();
  TDnsServer::StartListeners(*this);
  Sockets->EndRound();
  // What the former start took in and could not answer is answered now.
  for (TDnsParked& parked : Sockets->TakeParked())
    TDnsServer::Defer(*this, parked.Handle, parked.From,
                      std::make_shared<const std::vector<uint8_t>>(std::move(parked.Query)));
}

bool TDns::ParkQuery(const TDnsParked& question) {
  return ownSockets_ == nullptr && Sockets != nullptr && Sockets->Park(question);
}

TDns::~TDns() {
  // Lookups in progress see the stop and answer with what they have.
  Lookups->Stop();
  // Query workers hold the log channel until their last act.
  while (Running.load() > 0 || Asking.load() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
  Resolver.reset();
  Cache.reset();
}

void TDns::LoadRootHints() {
  const std::string path = Option.DnsDir + "named.ca";
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec))
    Cache->LoadHints(CurrentThreadNumber(), path, ".");
  else Log->Write(TOneLog::kError, kNoNamedCa.str());
}

int TDns::Lookup(unsigned threadId, const std::string& name, std::vector<int32_t>& ttls,
                 std::vector<uint32_t>& values, std::vector<std::string>& names, uint16_t type) {
  static_assert(kLookupFailed == TResolver::kLookupFailed);
  static_assert(kNoSuchName == TResolver::kNoSuchName);
  return Resolver->Lookup(threadId, name, ttls, values, names, type);
}

int TDns::Lookup(unsigned threadId, const std::string& name, uint16_t type,
                 const TDnsAnswer& answer, bool cacheOnly) {
  return Resolver->Lookup(threadId, name, type, answer, cacheOnly);
}

void TDns::PeerName(int resolve, uint32_t address, std::string& name, std::string& addressText,
                    bool cacheOnly) {
  Resolver->PeerName(resolve, address, name, addressText, cacheOnly);
}

bool TDns::ReverseName(const std::string& name, std::string& out) {
  return TResolver::ReverseName(name, out);
}

bool TDns::AskServer(unsigned threadId, uint32_t server, std::unique_ptr<TDnsPacket>& answer,
                     uint16_t qclass, uint16_t type, const std::string& name, bool tcp, bool edns) {
  answer.reset();
  if (Owner == nullptr) return false;
  auto state = std::make_shared<TDnsAskState>();
  auto client = std::make_unique<TDnsClient>(Alive, *Log, TDnsClient::kTimeLimit, Option.ClientMode,
                                             Owner, state, threadId);
  client->InFlight = &Asking;
  client->Tcp = tcp;
  client->Edns = edns;
  Asking.fetch_add(1);
  if (!client->StartQuery(server, qclass, type, name)) {
    Asking.fetch_sub(1);
    return false;
  }
  client.release();  // the worker's thread deletes it after Cleanup

  std::unique_lock<std::mutex> hold(state->Lock);
  while (state->Result == 0 && Alive->load() != 0)
    state->Done.wait_for(hold, std::chrono::milliseconds(kAskPollMs));
  if (state->Result != 1) return false;
  answer = std::move(state->Answer);
  return answer != nullptr;
}

}  // namespace pelmar
