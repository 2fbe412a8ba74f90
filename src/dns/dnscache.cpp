// The record cache and the named.ca reader; see dnscache.h.
#include "dns/dnscache.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "foundation/file.h"
#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "net/address.h"
#include "net/socket.h"

namespace pelmar {

namespace {

// Keeps DNS records in shards, each a list in insertion order plus an index from lower-cased name
// and type to list iterators, guarded by the shard's lock. Add, AddNegative and LoadHintLine build
// an entry and hand it to Insert, which merges it with an equal one or appends it, then evicts
// until the shard is within its bounds. The lookups go through Walk, which picks the entries that
// count and passes them to a callback that copies them out. LoadHints feeds named.ca line by line
// into the same store.
void ToLower(std::string& name) {
  for (char& c : name) {
    // ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and bytes outside A to Z
    // stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
}

std::string LowerName(std::string_view name) {
  std::string out(name);
  ToLower(out);
  return out;
}

// Types a named.ca line may name, with their numbers.
struct THintType {
  const char* Text;
  uint16_t Type;
};
// Being listed here makes a word a type, not something that can be loaded: LoadHintLine reads data
// for A, AAAA and NS, and a line of another type ends as a syntax error.
constexpr THintType kHintTypes[] = {
    {"A", kTypeA},     {"NS", kTypeNs},   {"CNAME", kTypeCname}, {"SOA", kTypeSoa},
    {"MB", kTypeMb},   {"MG", kTypeMg},   {"MR", kTypeMr},       {"NULL", kTypeNull},
    {"WKS", kTypeWks}, {"PTR", kTypePtr}, {"HINFO", kTypeHinfo}, {"MINFO", kTypeMinfo},
    {"MX", kTypeMx},   {"TXT", kTypeTxt}, {"AAAA", kTypeAaaa},
};

// Case matters: "ns" gives -1, so LoadHintLine takes it for an owner name or a TTL instead.
int HintType(const std::string& token) {
  for (const THintType& t : kHintTypes) {
    if (token == t.Text) return t.Type;
  }
  return -1;
}

// A name of named.ca with the origin appended unless it is absolute.
std::string Absolute(const std::string& token, const std::string& origin) {
  // With origin "example." the token "ns" becomes "ns.example."; with origin "." it becomes "ns.",
  // since joining the two would double the dot.
  if (token == "@") return origin;
  if (!token.empty() && token.back() == '.') return token;
  return origin == "." ? token + "." : token + "." + origin;
}

std::vector<std::string> Tokens(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// At most ten digits, so the sum stays far inside 64 bits; the range check then refuses values
// such as 4294967296. `out` is left alone on failure, and signs are refused.
bool Decimal(const std::string& token, int32_t& out) {
  if (token.empty() || token.size() > 10) return false;
  int64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

}  // namespace

size_t TDnsCache::TKeyHash::operator()(const TKey& key) const {
  return std::hash<std::string>()(key.Name) * 31 + key.Type;
}

namespace {

constexpr size_t kMaxShards = 64;
// A shard holds at least this many entries and bytes of the bounds, so a
// small cache stays one list with exact oldest-first eviction.
constexpr size_t kShardEntries = 1024;
constexpr size_t kShardBytes = size_t(1) << 20;

// The tighter bound decides. The defaults give 200000 / 1024 = 195 by entries and 64 by bytes, so
// 64 shards; 1000 entries give 0, raised to 1.
size_t ShardCount(size_t maxEntries, size_t maxBytes) {
  return std::clamp<size_t>(std::min(maxEntries / kShardEntries, maxBytes / kShardBytes), 1,
                            kMaxShards);
}

}  // namespace

TDnsCache::TDnsCache(TLifetime* life, TOneLog* log, size_t maxEntries, TClock clock,
                     size_t maxBytes)
    : Life(life),
      Log(log),
      clock_(clock ? std::move(clock) : TClock([] { return std::chrono::steady_clock::now(); })) {
  maxEntries = std::max<size_t>(maxEntries, 1);
  const size_t shards = ShardCount(maxEntries, maxBytes);
  // Entries round up and bytes round down. 10000 entries over 9 shards give 1112 each, 10008 in
  // all, so the total may slightly pass the number asked for, while the byte total can't.
  maxEntries_ = (maxEntries + shards - 1) / shards;
  maxBytes_ = maxBytes / shards;
  // The number of shards is fixed from here on. ShardOf depends on that: it reads the vector
  // without a lock, and another count would send names to other shards.
  for (size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<TShard>());
}

TDnsCache::TShard& TDnsCache::ShardOf(const TKey& key, size_t& hash) const {
  // By name alone, so every type of a name (and its negative entries) is in one shard.
  hash = std::hash<std::string>()(key.Name);
  return *shards_[(hash >> 7) % shards_.size()];
}

bool TDnsCache::Add(const TRR& record, bool renew) {
  TOneDnsCache entry;
  entry.Name = record.Name;
  entry.Ttl = record.Ttl;
  entry.Type = record.Type;
  entry.DataLength = record.DataLength;
  entry.Data = record.Data;
  entry.Security = record.Security;
  return Insert(std::move(entry), record.Ttl, renew);
}

void TDnsCache::AddNegative(const std::string& name, uint16_t type, int32_t ttl,
                            TDnsSecurity security, bool delegation) {
  TOneDnsCache entry;
  entry.Name = name;
  // A TTL of 86400 is cut to 3600. A negative one becomes 0, which Insert then stretches to
  // kMinLifetime.
  entry.Ttl = std::clamp<int32_t>(ttl, 0, kMaxNegativeTtl);
  entry.Type = type;
  entry.Negative = true;
  entry.Security = security;
  if (delegation) {
    // The delegation mark is one byte of data. As Insert compares data, a marked and an unmarked
    // entry for the same name and type are different entries and can stand side by side;
    // FindNegative reads the mark back.
    entry.Data.push_back(1);
    entry.DataLength = 1;
  }
  const int32_t lifetime = entry.Ttl;
  Insert(std::move(entry), lifetime);
}

// Looks for an equal entry under the same key first. A hint or a live entry that needs no update
// ends the call with false, a live one that does is updated in place, and an expired one is
// removed before the new entry is appended. The writer lock is held throughout, so two threads
// can't both append the same record.
bool TDnsCache::Insert(TOneDnsCache entry, int32_t lifetimeSeconds, bool renew) {
  const auto now = clock_();
  TKey key{LowerName(entry.Name), entry.Type};
  size_t hash = 0;
  TShard& shard = ShardOf(key, hash);
  std::unique_lock lock(shard.Lock);
  auto bucket = shard.Index.find(key);
  if (bucket != shard.Index.end()) {
    for (TEntries::iterator old : bucket->second) {
      if (old->Negative != entry.Negative || old->DataLength != entry.DataLength ||
          old->Data != entry.Data)
        continue;
      if (old->Hint) return false;
      if (old->Expires > now) {
        // Kept, its TTL not refreshed, unless this is the fresh answer that
        // renews it or it is validated now.
        if (entry.Security < old->Security || (entry.Security == old->Security && !renew))
          return false;
        // Updating in place keeps the entry's position, so it is no younger for eviction. Bytes
        // needs no change: the data is equal and the names differ at most in case.
        old->Security = entry.Security;
        old->Ttl = entry.Ttl;
        old->Expires = now + std::max<std::chrono::steady_clock::duration>(
                                 std::chrono::seconds(std::max(lifetimeSeconds, 0)), kMinLifetime);
        return true;
      }
      // The equal entry has run out: the new copy takes its place at the end.
      Erase(shard, old);
      // Erase has changed, and perhaps destroyed, the vector this loop runs over, so the loop must
      // not go on.
      break;
    }
  }
  const auto lifetime = std::max<std::chrono::steady_clock::duration>(
      std::chrono::seconds(std::max(lifetimeSeconds, 0)), kMinLifetime);
  entry.Expires = now + lifetime;
  // Charged before the move below empties the entry's name and data.
  shard.Bytes += Cost(entry);
  shard.Entries.push_back(std::move(entry));
  // List iterators stay valid while other entries come and go, which is what lets the index hold
  // them.
  shard.Index[std::move(key)].push_back(std::prev(shard.Entries.end()));
  // The bounds are checked after adding, so an entry too big for its shard can be evicted at once,
  // with true still returned. A shard left with nothing but hints may stay above its bounds.
  while ((shard.Entries.size() > maxEntries_ || shard.Bytes > maxBytes_) && EvictOldest(shard)) {
  }
  return true;
}

size_t TDnsCache::Cost(const TOneDnsCache& entry) {
  return entry.Name.size() + entry.Data.size() + kEntryOverhead;
}

// Needs the writer lock. The index and the byte count are settled first, because both are worked
// out from the entry that the last step destroys.
void TDnsCache::Erase(TShard& shard, TEntries::iterator entry) {
  auto bucket = shard.Index.find(TKey{LowerName(entry->Name), entry->Type});
  if (bucket != shard.Index.end()) {
    auto& list = bucket->second;
    list.erase(std::find(list.begin(), list.end(), entry));
    if (list.empty()) shard.Index.erase(bucket);
  }
  shard.Bytes -= Cost(*entry);
  shard.Entries.erase(entry);
}

// Takes the first expired entry among the oldest 64 that are not hints, or else the oldest of
// them. If the two oldest are alive and the third has expired, the third goes. The limit keeps a
// full shard of live entries from being scanned to its end on each addition; hints are passed over
// without counting.
bool TDnsCache::EvictOldest(TShard& shard) {
  // Expired entries go before live ones; hints never go.
  const auto now = clock_();
  auto victim = shard.Entries.end();
  int looked = 0;
  for (auto it = shard.Entries.begin(); it != shard.Entries.end() && looked < 64; ++it) {
    if (it->Hint) continue;
    if (victim == shard.Entries.end()) victim = it;
    if (it->Expires <= now) {
      victim = it;
      break;
    }
    ++looked;
  }
  if (victim == shard.Entries.end()) return false;
  Erase(shard, victim);
  return true;
}

// Runs in two passes under the reader lock: the first finds the best validation state among the
// live entries, the second visits those that have it. `visit` returns false to refuse an entry,
// which then doesn't count towards kMaxResults. It must copy what it needs, as entries may vanish
// once the lock is gone, and must not add to the cache. Without any entry under the key,
// `security` is left untouched.
template <typename Visit>
int TDnsCache::Walk(const std::string& name, uint16_t type, Visit visit, bool negative,
                    TDnsSecurity* security, TCacheLook* look) const {
  const auto now = clock_();
  // The key of every lookup of this thread, so that a lookup allocates
  // nothing once the longest name was seen.
  thread_local TKey key;
  key.Name.assign(name);
  ToLower(key.Name);
  key.Type = type;
  size_t hash = 0;
  const TShard& shard = ShardOf(key, hash);
  std::shared_lock lock(shard.Lock);
  auto bucket = shard.Index.find(key);
  if (bucket == shard.Index.end()) return 0;
  // With a Stale of 30 seconds, an entry that ran out 10 seconds ago still lies after the horizon
  // and counts as live.
  const auto horizon = look != nullptr ? now - look->Stale : now;
  auto live = [&](const TOneDnsCache& entry) {
    return entry.Negative == negative && (entry.Hint || entry.Expires > horizon);
  };
  TDnsSecurity best = TDnsSecurity::Unchecked;
  for (TEntries::iterator entry : bucket->second)
    if (live(*entry) && entry->Security > best) best = entry->Security;
  if (security != nullptr) *security = best;
  int found = 0;
  for (TEntries::iterator entry : bucket->second) {
    if (found >= kMaxResults) break;
    if (!live(*entry) || entry->Security != best) continue;
    if (!visit(*entry)) continue;
    ++found;
    // Tracking the earliest expiry is enough to set Expired: if any given record has run out, so
    // has the earliest. The fields are not reset here, so a TCacheLook used again keeps its
    // earlier values.
    if (look != nullptr && !entry->Hint && entry->Expires < look->Expires) {
      look->Expires = entry->Expires;
      look->Ttl = entry->Ttl;
      look->Expired = look->Expired || entry->Expires <= now;
    }
  }
  return found;
}

TDnsCache::TNegative TDnsCache::FindNegative(const std::string& name, uint16_t type,
                                             TDnsSecurity* security, bool* delegation) const {
  bool cut = false;
  auto any = [&cut](const TOneDnsCache& entry) {
    cut = cut || !entry.Data.empty();
    return true;
  };
  TNegative found = TNegative::None;
  // The whole name is tried first, since a name that doesn't exist has no records of any type.
  if (Walk(name, kAnyType, any, true, security) > 0) found = TNegative::NoName;
  else if (type != kAnyType && Walk(name, type, any, true, security) > 0) found = TNegative::NoData;
  if (delegation != nullptr) *delegation = cut;
  return found;
}

int TDnsCache::FindData(const std::string& name, uint16_t type,
                        std::vector<std::vector<uint8_t>>& data, std::vector<int32_t>& ttls,
                        TDnsSecurity* security, TCacheLook* look) const {
  data.clear();
  ttls.clear();
  return Walk(
      name, type,
      [&](const TOneDnsCache& entry) {
        data.push_back(entry.Data);
        ttls.push_back(entry.Ttl);
        return true;
      },
      false, security, look);
}

int TDnsCache::FindA(const std::string& name, std::vector<uint32_t>& addresses,
                     std::vector<int32_t>& ttls, TDnsSecurity* security, TCacheLook* look) const {
  addresses.clear();
  ttls.clear();
  return Walk(
      name, kTypeA,
      [&](const TOneDnsCache& entry) {
        // A record of the wrong length is refused before the copy, which would otherwise read past
        // its data.
        if (entry.DataLength != 4) return false;
        uint32_t address;
        std::memcpy(&address, entry.Data.data(), 4);
        if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) return false;
        addresses.push_back(address);
        ttls.push_back(entry.Ttl);
        return true;
      },
      false, security, look);
}

// The two types are read by separate walks, so the best validation state and kMaxResults apply to
// each on its own, and an addition may fall between them.
int TDnsCache::FindAddresses(const std::string& name, std::vector<TAddress>& addresses) const {
  addresses.clear();
  for (uint16_t type : {kTypeA, kTypeAaaa}) {
    const size_t length = type == kTypeA ? 4 : 16;
    Walk(name, type, [&](const TOneDnsCache& entry) {
      if (entry.DataLength != length) return false;
      TAddress address;
      if (type == kTypeA) {
        uint32_t v4;
        std::memcpy(&v4, entry.Data.data(), 4);
        address = TAddress::V4(v4);
      } else {
        address = TAddress::V6(entry.Data.data());
      }
      if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) return false;
      addresses.push_back(address);
      return true;
    });
  }
  return int(addresses.size());
}

int TDnsCache::FindNames(const std::string& name, uint16_t type, std::vector<std::string>& names,
                         std::vector<int32_t>& ttls, TDnsSecurity* security,
                         TCacheLook* look) const {
  names.clear();
  ttls.clear();
  return Walk(
      name, type,
      [&](const TOneDnsCache& entry) {
        names.push_back(LabelsToName(entry.Data.data(), entry.DataLength));
        ttls.push_back(entry.Ttl);
        return true;
      },
      false, security, look);
}

int TDnsCache::FindCname(const std::string& name, std::vector<std::string>& names,
                         std::vector<int32_t>& ttls, TDnsSecurity* security,
                         TCacheLook* look) const {
  return FindNames(name, kTypeCname, names, ttls, security, look);
}

int TDnsCache::FindNs(const std::string& name, std::vector<std::string>& names,
                      std::vector<int32_t>& ttls) const {
  return FindNames(name, kTypeNs, names, ttls, nullptr, nullptr);
}

int TDnsCache::FindHostName(const std::string& name, std::vector<std::string>& names,
                            std::vector<int32_t>& ttls, TDnsSecurity* security,
                            TCacheLook* look) const {
  return FindNames(name, kTypePtr, names, ttls, security, look);
}

int TDnsCache::FindMx(const std::string& name, std::vector<std::string>& names,
                      std::vector<int32_t>& ttls, std::vector<uint16_t>& preferences,
                      TDnsSecurity* security, TCacheLook* look) const {
  names.clear();
  ttls.clear();
  preferences.clear();
  return Walk(
      name, kTypeMx,
      [&](const TOneDnsCache& entry) {
        if (entry.DataLength < 2) return false;
        // The preference comes first, high byte first: 0x01 0x0A gives 266. The exchange name
        // follows from the third byte.
        preferences.push_back(static_cast<uint16_t>((entry.Data[0] << 8) | entry.Data[1]));
        names.push_back(LabelsToName(entry.Data.data() + 2, entry.DataLength - 2));
        ttls.push_back(entry.Ttl);
        return true;
      },
      false, security, look);
}

// Shards are locked one after another, so with writers at work the sum is not a snapshot of one
// moment.
size_t TDnsCache::Size() const {
  size_t size = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard->Lock);
    size += shard->Entries.size();
  }
  return size;
}

size_t TDnsCache::Bytes() const {
  size_t bytes = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard->Lock);
    bytes += shard->Bytes;
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// named.ca

void TDnsCache::LogLine(unsigned threadId, const char* format, const std::string& line) {
  if (!Log || !Log->Enabled(TOneLog::kError)) return;
  char text[1100];
  // `format` must hold exactly one %s. The line is cut to 1024 characters, which leaves 75 for the
  // text around it.
  std::snprintf(text, sizeof text, format, line.substr(0, 1024).c_str());
  Log->Write(TOneLog::kError, threadId, text);
}

bool TDnsCache::LoadHints(unsigned threadId, const std::string& path, const std::string& origin) {
  // A line file would create a missing file; the caller reports it instead.
  if (access(path.c_str(), F_OK) != 0) return Life == nullptr || Life->Alive();
  TFile file(path, TFile::kLargeBuffer, TFile::kRead);
  std::string line;
  std::string lastOwner;
  // The flag is checked before each line, so a shutdown ends the load early; what was read stays
  // cached.
  while (Life == nullptr || Life->Alive()) {
    if (!file.ReadLine(line)) break;
    ChopLineEnd(line);
    const size_t comment = line.find(';');
    if (comment != std::string::npos) line.erase(comment);
    // Skipping blank lines also guarantees LoadHintLine a first character to look at.
    if (Tokens(line).empty()) continue;
    LoadHintLine(threadId, line, origin, lastOwner);
  }
  return Life == nullptr || Life->Alive();
}

// Tokens are read by what is already known: first the owner, then a TTL or IN in either order,
// then the type, then one data token. For ". 3600 IN NS ns." the owner is ".", the TTL 3600, and
// "ns." becomes the data. Bad data or a bad TTL breaks out of the loop, and the check after it
// reports the line.
bool TDnsCache::LoadHintLine(unsigned threadId, const std::string& line, const std::string& origin,
                             std::string& lastOwner) {
  const bool continuation = line[0] == ' ' || line[0] == '\t';
  if (continuation && lastOwner.empty()) {
    LogLine(threadId, "name not found [%s]", line);
    return false;
  }
  std::string owner = continuation ? lastOwner : "";
  int type = -1;
  int32_t ttl = kDefaultHintTtl;
  std::vector<uint8_t> data;
  bool haveData = false;
  for (const std::string& token : Tokens(line)) {
    if (type >= 0) {
      // Whatever follows the data token is ignored.
      if (haveData) break;
      if (type == kTypeA) {
        uint32_t address = 0;
        if (!TextToIp(token, address)) break;
        data.resize(4);
        std::memcpy(data.data(), &address, 4);
      } else if (type == kTypeAaaa) {
        std::optional<TAddress> address = TAddress::Parse(token);
        if (!address || !address->IsV6()) break;
        data.assign(address->Bytes().begin(), address->Bytes().end());
      } else if (type == kTypeNs) {
        if (!NameToLabels(Absolute(token, origin), data)) break;
        // The last byte NameToLabels wrote is not stored; DataLength is taken after this cut.
        data.pop_back();
      } else {
        break;
      }
      haveData = true;
    } else if (int t = HintType(token); t >= 0) {
      if (owner.empty()) {
        LogLine(threadId, "name not found [%s]", line);
        return false;
      }
      type = t;
    } else if (token == "IN") {
      // the one class there is
    } else if (!owner.empty()) {
      // A number is a TTL only once there is an owner; as the first token of a line that isn't
      // indented it is the owner name.
      if (!Decimal(token, ttl)) break;
    } else {
      owner = Absolute(token, origin);
    }
  }
  if (owner.empty() || type < 0 || !haveData) {
    LogLine(threadId, "syntax error [%s]", line);
    return false;
  }
  // Set only by a line that parsed, so an indented line after a bad one continues the last good
  // owner.
  lastOwner = owner;
  TOneDnsCache entry;
  entry.Name = owner;
  entry.Ttl = ttl;
  entry.Type = static_cast<uint16_t>(type);
  entry.DataLength = static_cast<uint16_t>(data.size());
  entry.Data = std::move(data);
  entry.Hint = true;
  // The result is ignored: a repeated hint adds nothing, but its line still counts as read.
  Insert(std::move(entry), ttl);
  return true;
}

}  // namespace pelmar
