// TValidator: judges the answers of name servers by their signatures, from
// the trust anchors down (RFC 4033-4035, NSEC3 of RFC 5155, RFC 6840).
//
//   Check(answer, zone, target, type, kind, fetch, delegation): sets `TRR::Security` of every
//     record of the answer and authority sections that speaks for the
//     question (the records of the answer section, and SOA, NSEC, NSEC3 and
//     DS of the authority section; referrals' NS and the additional section
//     stay Unchecked) and caps their TTLs at what their signatures allow;
//     returns what the answer as a whole is worth: the least state along the
//     answer's chain of aliases, or the proof of a negative answer. Bogus
//     records' TTLs are cut to kBogusTtl. A positive answer expanded from a
//     wildcard needs the proof that no closer name exists.
//   `fetch(name, type)` resolves the DS and DNSKEY records the chain of
//     trust needs (validated themselves, as the resolver's answers are), so
//     checking one answer may ask further questions.
//   DenialOf(answer): the validated NSEC and NSEC3 records of an answer,
//     grouped as proofs take them (for the aggressive use of RFC 8198).
//   ZoneSecurity(name, fetch): Secure when the zone holding `name` is signed
//     and its keys trace to an anchor, Insecure when a zone cut above it
//     provably has no DS (or only algorithms this system does not verify),
//     Bogus when the chain breaks.
//
// A zone's keys, once traced, are kept for the TTL of its DNSKEY set (a
// zone whose chain broke for kBogusTtl). Signatures are checked at the
// clock given (seconds since 1970); when only the time made them fail, a
// line naming this machine's clock goes to the log, at most once a minute.
// Any thread may call these.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns/dnspacket.h"
#include "dns/dnssecdenial.h"
#include "dns/dnssecsig.h"

namespace pelmar {

class TOneLog;
class TRepeatLog;
class TTrustAnchors;

class TValidator {
 public:
  static constexpr int32_t kBogusTtl = 60;
  // A chain that could not be fetched (servers silent) is tried again after this.
  static constexpr int32_t kFailedTtl = 5;

  // What the resolver found for a name and type of the chain of trust.
  struct TFound {
    int Count = 0;  // records; 0 none of the type; TResolver::kNoSuchName; or a failure (<0)
    TDnsSecurity Security = TDnsSecurity::Unchecked;
    std::vector<std::vector<uint8_t>> Data;
    int32_t Ttl = 0;          // the least of the records'
    bool Delegation = false;  // no DS, at a zone cut
  };
  using TFetch = std::function<TFound(const std::string& name, uint16_t type)>;
  using TClock = std::function<int64_t()>;

  enum class TKind { Positive, NoName, NoData, Referral };

  // `log` may be null.
  TValidator(TTrustAnchors& anchors, TOneLog* log, TClock clock = {});
  ~TValidator();
  TValidator(const TValidator&) = delete;
  TValidator& operator=(const TValidator&) = delete;

  // Only records inside `zone` (the zone whose servers answered) are
  // judged: the resolver keeps no others. `delegation`, when given, tells
  // of a negative DS answer whether it was for a zone cut.
  TDnsSecurity Check(TDnsPacket& answer, const std::string& zone, const std::string& target,
                     uint16_t type, TKind kind, const TFetch& fetch, bool* delegation = nullptr);
  TDnsSecurity ZoneSecurity(const std::string& name, const TFetch& fetch);
  static TDenialSet DenialOf(const TDnsPacket& answer);
  // A referral to `child` proves with its NSEC or NSEC3 records (checked by
  // Check) that the child has no DS: the zone below is unsigned.
  static bool UnsignedCut(const TDnsPacket& referral, const std::string& child);

 private:
  struct TKeys {
    TDnsSecurity Security = TDnsSecurity::Bogus;
    std::vector<std::shared_ptr<const TZoneKey>> Keys;
    std::chrono::steady_clock::time_point Expires;
  };
  struct TSet {
    std::string Owner;
    uint16_t Type = 0;
    std::vector<TRR*> Records;
    std::vector<TRrsig> Sigs;
    TDnsSecurity Security = TDnsSecurity::Unchecked;
    int WildcardLabels = -1;  // the labels of a wildcard it was expanded from
    bool InAnswer = false;    // from the answer section
  };

  std::vector<TSet> Sets(TDnsPacket& answer);
  void CheckSet(TSet& set, const TFetch& fetch);
  // The DNSKEY set of an anchor's owner or of a zone with a DS: checked
  // against those rather than against itself.
  TDnsSecurity CheckKeySet(TSet& set, const TFetch& fetch);
  TKeys KeysOf(const std::string& zone, const TFetch& fetch);
  void Remember(const std::string& zone, const TKeys& keys, int32_t ttl);
  bool Anchored(const std::string& zone) const;
  // Verifies `set` with one of `keys`; the good signers go to `signers`.
  bool Verified(TSet& set, const std::vector<std::shared_ptr<const TZoneKey>>& keys,
                std::vector<TDnsKey>* signers);
  void LogClock(const TSet& set, const TRrsig& sig);

  TTrustAnchors& anchors_;
  TOneLog* log_;
  TClock clock_;
  std::unique_ptr<TRepeatLog> clockLog_;
  std::mutex lock_;  // guards keys_
  std::unordered_map<std::string, TKeys> keys_;
};

}  // namespace pelmar
