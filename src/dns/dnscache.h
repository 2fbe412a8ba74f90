// TDnsCache: the resolver's record store. Every record of every response
// the resolver receives is added here, every answer is read from here, and
// the root hints of named.ca are loaded into it at start.
//
//   Add(record, renew): appends a copy unless an equal record (type, name
//     ignoring case, data) is cached and still alive; false when nothing was
//     added. An equal record of a lower validation state (`TRR::Security`)
//     takes the new one's state and lifetime instead, and so does one of the
//     same state with `renew` (a fresh answer asked for before it ran out).
//   The finds below give only the records of the best validation state
//     among the live ones of the name and type (validated answers before
//     the glue of a referral) and, when asked, that state. With a
//     TCacheLook they also take records that ran out not longer than its
//     `Stale` ago, and tell when the earliest of those they give runs out.
//   FindA / FindCname / FindNs / FindHostName / FindMx / FindData(name, ...):
//     the live records of that type whose owner equals `name` (ASCII case
//     ignored), oldest first, at most kMaxResults; each returns the number
//     found and replaces the output vectors.
//   AddNegative(name, type, ttl, security, delegation) / FindNegative(name,
//     type, security, delegation): what a server said does not exist: the
//     name (type kAnyType) or its records of one type, for `ttl` seconds (at
//     most kMaxNegativeTtl), with its validation state; `delegation` marks
//     a DS that is absent at a zone cut (the zone below is unsigned).
//   LoadHints(thread, path, origin): reads the named.ca subset of the
//     master-file format; lines it can't read are logged and skipped.
//     Returns whether the alive flag was still set at the end.
//
// Lifetime of an entry: its TTL as received, counted from when it was added
// (at least kMinLifetime, so a record is still there when the resolver reads
// it back right after adding it). TTLs are reported as received, never
// counted down. Root hints loaded from named.ca never expire and are never
// evicted. Once the cache holds its maximum number of entries or bytes,
// each addition drops the oldest entries that are not hints (expired ones
// among the oldest first).
//
// Lookups use an index by name and type, so they cost the same however big
// the cache is. Additions and lookups may run from any number of threads:
// a big cache is split into shards by name, each with its own lock, so
// writers on different names never meet on one lock, and each shard keeps
// its share of the bounds (eviction is oldest first within a shard).
// Readers never wait for each other, nor write to memory another reader
// uses (TSpreadLock): answers from the cache scale with the cores.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns/dnspacket.h"
#include "foundation/lifetime.h"
#include "foundation/spreadlock.h"
#include "net/address.h"

namespace pelmar {

class TOneLog;

// Asked of a find and told by it, beside the records.
struct TCacheLook {
  // Records that ran out up to this long ago count as well.
  std::chrono::seconds Stale{0};
  // Told: when the first of the records given runs out (hints never do),
  // its TTL as received, and whether one given has run out already.
  std::chrono::steady_clock::time_point Expires = std::chrono::steady_clock::time_point::max();
  int32_t Ttl = 0;
  bool Expired = false;
};

// One cached record.
struct TOneDnsCache {
  std::string Name;  // owner, text form, as first received
  int32_t Ttl = 0;   // as received
  uint16_t Type = 0;
  uint16_t DataLength = 0;
  std::vector<uint8_t> Data;  // `TRR` layout
  std::chrono::steady_clock::time_point Expires{};
  bool Hint = false;      // from named.ca: never expires, never evicted
  bool Negative = false;  // no such name (Type kAnyType), or no records of Type
  TDnsSecurity Security = TDnsSecurity::Unchecked;
};

class TDnsCache {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr int kMaxResults = 100;
  static constexpr size_t kDefaultMaxEntries = 200000;
  // Names and data of the entries together, with a fixed charge per entry.
  static constexpr size_t kDefaultMaxBytes = size_t(64) << 20;
  static constexpr size_t kEntryOverhead = 128;
  static constexpr std::chrono::seconds kMinLifetime{1};
  static constexpr int32_t kDefaultHintTtl = 36000;
  static constexpr int32_t kMaxNegativeTtl = 3600;
  // The type of a negative entry that stands for the whole name.
  static constexpr uint16_t kAnyType = 0;
  // Bytes of the byte bound per entry of the entry bound.
  static constexpr size_t kBytesPerEntry = kDefaultMaxBytes / kDefaultMaxEntries;
  enum class TNegative { None, NoData, NoName };

  // `log` may be null (nothing is logged). `clock` defaults to the steady
  // clock; tests pass their own.
  TDnsCache(TLifetime* life, TOneLog* log, size_t maxEntries = kDefaultMaxEntries,
            TClock clock = {}, size_t maxBytes = kDefaultMaxBytes);
  TDnsCache(const TDnsCache&) = delete;
  TDnsCache& operator=(const TDnsCache&) = delete;

  bool Add(const TRR& record, bool renew = false);

  // Addresses are the four data bytes as one network-order number.
  // The A and then the AAAA addresses of `name`, each once.
  int FindAddresses(const std::string& name, std::vector<TAddress>& addresses) const;
  int FindA(const std::string& name, std::vector<uint32_t>& addresses, std::vector<int32_t>& ttls,
            TDnsSecurity* security = nullptr, TCacheLook* look = nullptr) const;
  int FindCname(const std::string& name, std::vector<std::string>& names,
                std::vector<int32_t>& ttls, TDnsSecurity* security = nullptr,
                TCacheLook* look = nullptr) const;
  int FindNs(const std::string& name, std::vector<std::string>& names,
             std::vector<int32_t>& ttls) const;
  int FindHostName(const std::string& name, std::vector<std::string>& names,
                   std::vector<int32_t>& ttls, TDnsSecurity* security = nullptr,
                   TCacheLook* look = nullptr) const;
  int FindMx(const std::string& name, std::vector<std::string>& names, std::vector<int32_t>& ttls,
             std::vector<uint16_t>& preferences, TDnsSecurity* security = nullptr,
             TCacheLook* look = nullptr) const;
  // The data of each record as received (AAAA, TXT and the like).
  int FindData(const std::string& name, uint16_t type, std::vector<std::vector<uint8_t>>& data,
               std::vector<int32_t>& ttls, TDnsSecurity* security = nullptr,
               TCacheLook* look = nullptr) const;

  void AddNegative(const std::string& name, uint16_t type, int32_t ttl,
                   TDnsSecurity security = TDnsSecurity::Unchecked, bool delegation = false);
  // NoName when the name is known not to exist, NoData when it has no
  // records of `type`.
  TNegative FindNegative(const std::string& name, uint16_t type, TDnsSecurity* security = nullptr,
                         bool* delegation = nullptr) const;

  bool LoadHints(unsigned threadId, const std::string& path, const std::string& origin);

  // Entries held and their bytes as counted against the bound, expired
  // ones that were not yet dropped included.
  size_t Size() const;
  size_t Bytes() const;
  // The time of the cache's clock.
  std::chrono::steady_clock::time_point Now() const { return clock_(); }

 private:
  using TEntries = std::list<TOneDnsCache>;
  struct TKey {
    std::string Name;  // lower case
    uint16_t Type;
    bool operator==(const TKey&) const = default;
  };
  struct TKeyHash {
    size_t operator()(const TKey& key) const;
  };
  using TIndex = std::unordered_map<TKey, std::vector<TEntries::iterator>, TKeyHash>;
  struct TShard {
    mutable TSpreadLock Lock;  // guards the rest
    TEntries Entries;          // oldest first
    TIndex Index;
    size_t Bytes = 0;
  };

  TShard& ShardOf(const TKey& key, size_t& hash) const;
  bool Insert(TOneDnsCache entry, int32_t lifetime, bool renew = false);
  void Erase(TShard& shard, TEntries::iterator entry);
  // False when nothing but hints is left.
  bool EvictOldest(TShard& shard);
  static size_t Cost(const TOneDnsCache& entry);
  // The live entries of a name and type, oldest first (negative ones only
  // when `negative`).
  template <typename Visit>
  int Walk(const std::string& name, uint16_t type, Visit visit, bool negative = false,
           TDnsSecurity* security = nullptr, TCacheLook* look = nullptr) const;
  int FindNames(const std::string& name, uint16_t type, std::vector<std::string>& names,
                std::vector<int32_t>& ttls, TDnsSecurity* security, TCacheLook* look) const;
  bool LoadHintLine(unsigned threadId, const std::string& line, const std::string& origin,
                    std::string& lastOwner);
  void LogLine(unsigned threadId, const char* format, const std::string& line);

  TLifetime* Life;
  TOneLog* Log;
  size_t maxEntries_;  // per shard
  size_t maxBytes_;    // per shard
  TClock clock_;
  std::vector<std::unique_ptr<TShard>> shards_;
};

}  // namespace pelmar
