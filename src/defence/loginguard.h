// `TLoginGuard`: failed logins counted per source and per account, and the
// blocks that shut a password guesser out. Every server that takes a
// password (SMTP AUTH, POP3, IMAP) asks it through the engine
// (TMail::Logins()):
//
//   Blocked(source[, user]): whether a login from `source` (an address
//     text) is refused before its password is looked at: the source is
//     blocked, or (with `user`) that account is blocked from that source.
//   Failed(source, user): one failed login. `Failures` of them from one
//     source within `Window` seconds block the source; as many for one
//     account from one source block that account from that source only.
//   Succeeded(source, user): a correct login; the account's count from that
//     source starts again.
//
// A source is an IPv4 address, or the network of `V6Bits` of an IPv6 address
// (one customer's, a /64 unless set). Loopback sources are never counted; sources the trust
// predicate names (AllowHosts: an office behind one NAT address) are never
// blocked as a whole, only account by account, so one phone with an old
// password does not lock the office out. A block lasts `Block` seconds,
// doubled with each further block of the same source or account up to
// `MaxBlock`; it is logged in one line of a fixed form that log watchers
// read:
//   "MAIL-SERVER Login block <source> for <n> seconds after <m> failed logins"
//   "MAIL-SERVER Login block <source> user <user> for <n> seconds after ..."
// Blocks are kept in a file of the data directory (kFileName), rewritten
// whole at each new block (under a temporary name, synced, renamed), and
// read again when another program changed it (`pelmar block remove`), so
// they outlast a reload or a restart. The counts that have not led to a
// block yet live in memory, at most kMaxCounts of them: a flood of sources
// pushes out the oldest counts, never a block.
//
//   ReadBlocks(path, now) / RemoveBlocks(path, source, now): the blocks in force
//     as `pelmar block` lists them; RemoveBlocks lifts every block of the
//     source (its own and its accounts'; `source` is a source as listed or
//     an address, which lifts the blocks of every network it lies in),
//     false when it had none or the file can't be written.
// Every call is safe from any thread.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/address.h"

namespace pelmar {

struct TLoginPolicy {
  int Failures = 10;  // 0: nothing is counted
  int Window = 600;
  int Block = 600;
  int MaxBlock = 86400;
  int V6Bits = kPeerGroupV6Bits;
};

struct TLoginBlock {
  std::string Source;
  std::string User;  // empty: the whole source
  std::time_t Until = 0;
  int Offences = 0;  // blocks so far, this one included
};

class TLoginGuard {
 public:
  static constexpr const char* kFileName = "LOGINBLOCK.DB";
  static constexpr size_t kMaxCounts = 10000;
  // Blocks kept at most; the oldest ended ones go first.
  static constexpr size_t kMaxBlocks = 10000;

  using TClock = std::function<std::time_t()>;
  using TTrusted = std::function<bool(const std::string& source)>;
  using TLogLine = std::function<void(const std::string& text)>;

  TLoginGuard(std::string path, TLoginPolicy policy, TTrusted trusted, TLogLine log,
              TClock clock = {});

  bool Blocked(const std::string& source, const std::string& user = {});
  void Failed(const std::string& source, const std::string& user);
  void Succeeded(const std::string& source, const std::string& user);

  static std::vector<TLoginBlock> ReadBlocks(const std::string& path, std::time_t now);
  static bool RemoveBlocks(const std::string& path, const std::string& source, std::time_t now);
  // The source an address text counts for: the address, or its IPv6
  // network of `v6Bits` as "prefix::/64"; none for a text that is no address.
  static std::optional<std::string> SourceOf(const std::string& address,
                                             int v6Bits = kPeerGroupV6Bits);
  static bool IsLoopback(const std::string& address);

 private:
  using TKey = std::pair<std::string, std::string>;  // source, user ("" for the source)
  struct TCount {
    int Failures = 0;
    std::time_t First = 0;
  };

  void Count(const TKey& key, std::time_t now);
  void StartBlock(const TKey& key, int failures, std::time_t now);
  bool InForce(const TKey& key, std::time_t now);
  void Reload();
  void Save();
  void MakeRoom(std::time_t now);

  std::string path_;
  TLoginPolicy policy_;
  TTrusted trusted_;
  TLogLine log_;
  TClock clock_;
  std::mutex lock_;
  std::map<TKey, TCount> counts_;
  std::map<TKey, TLoginBlock> blocks_;
  std::time_t checked_ = 0;  // when the file was last looked at
  struct TFileMark {
    ino_t Inode = 0;
    long long Seconds = 0;
    long Nanoseconds = 0;
    bool operator==(const TFileMark&) const = default;
  };
  TFileMark seen_;  // the file as it was then
};

}  // namespace pelmar
