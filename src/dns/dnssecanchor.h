// TTrustAnchors: the keys validation starts from: DS or DNSKEY records in
// zone-file form (one record a line, or spread over lines in parentheses;
// ";" starts a comment), read from the trust anchor file and kept current
// while the resolver uses them, as RFC 5011 has it.
//
//   Load(path, problems): reads the file; every line it can't read adds a
//     problem. False when it holds no usable anchor (then nothing validates).
//   Owners(): the names that have anchors.
//   Trusted(owner, key): a DNSKEY of `owner` matches a DS anchor or is a
//     DNSKEY anchor in force.
//   Observe(owner, keys, signers, now): a DNSKEY set of an anchor's owner,
//     validated from the anchors; `signers` are the keys whose signature
//     over the set was good. A new key of the set that is a secure entry
//     point (flag SEP) is added pending, and trusted once it has been seen
//     for kHoldDown; a trusted key that the set holds revoked (flag REVOKE)
//     and that signed it is trusted no more. A change is written back to
//     the file (a new file beside it, synced, renamed over it), each key
//     with its state in the line's comment ("state=VALID", "state=ADDPEND
//     since=<seconds since 1970>", "state=REVOKED"). Lines of the original
//     file without a state are anchors in force.
// Any thread may call these.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dns/dnssecsig.h"

namespace pelmar {

class TTrustAnchors {
 public:
  static constexpr int64_t kHoldDown = 30 * 86400;

  bool Load(const std::string& path, std::vector<std::string>& problems);
  std::vector<std::string> Owners() const;
  bool Trusted(const std::string& owner, const TDnsKey& key) const;
  void Observe(const std::string& owner, const std::vector<TDnsKey>& keys,
               const std::vector<TDnsKey>& signers, int64_t now);

 private:
  enum class TState { Valid, AddPend, Revoked };
  struct TAnchor {
    std::string Owner;
    bool IsDs = false;
    TDs Ds;
    TDnsKey Key;
    TState State = TState::Valid;
    int64_t Since = 0;
  };
  bool ParseRecord(const std::string& text, TAnchor& out) const;
  bool Save() const;
  // The same key, whether or not its REVOKE flag is set.
  static bool SameKey(const TDnsKey& a, const TDnsKey& b);

  mutable std::mutex lock_;
  std::string path_;
  std::vector<TAnchor> anchors_;
};

}  // namespace pelmar
