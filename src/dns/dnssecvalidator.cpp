// Validation of name servers' answers; see dnssecvalidator.h.
#include "dns/dnssecvalidator.h"

#include <algorithm>
#include <ctime>

#include "dns/dnsresolver.h"
#include "dns/dnssecanchor.h"
#include "foundation/asciicase.h"
#include "foundation/log.h"
#include "foundation/repeatlog.h"

namespace pelmar {

namespace {

// Bounds the walk along CNAME records in Check, so that aliases pointing at each other end it.
constexpr int kMaxAliases = 16;
const char kClockKind[] = "DNS-SERVER ERROR DNSSEC signatures fail at this machine's clock";

std::string UtcText(int64_t seconds) {
  const time_t t = time_t(seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// The types in the authority section that Check verifies; other sets there, such as the NS records
// of a referral, stay unchecked.
bool IsDenialType(uint16_t type) {
  return type == kTypeSoa || type == kTypeNsec || type == kTypeNsec3 || type == kTypeDs;
}

std::vector<TDnsKey> KeysIn(const std::vector<std::vector<uint8_t>>& data) {
  std::vector<TDnsKey> keys;
  for (const std::vector<uint8_t>& d : data) {
    TDnsKey key;
    if (ParseDnsKey(d.data(), int(d.size()), key)) keys.push_back(std::move(key));
  }
  return keys;
}

// The keys of a DNSKEY set that may sign the zone's data.
std::vector<std::shared_ptr<const TZoneKey>> ZoneKeys(const std::vector<TDnsKey>& keys) {
  std::vector<std::shared_ptr<const TZoneKey>> out;
  for (const TDnsKey& key : keys) {
    // A key without the zone flag may not sign zone data, and a revoked one is no longer to be
    // relied on. Keys of unknown algorithms are left out before OpenSSL sees them.
    if (!(key.Flags & kKeyZone) || (key.Flags & kKeyRevoke) || !AlgorithmSupported(key.Algorithm))
      continue;
    if (auto made = TZoneKey::Make(key)) out.push_back(std::move(made));
  }
  return out;
}

// Rests on the order in which TDnsSecurity declares its values, as does the std::max in Check;
// reordering them changes verdicts.
TDnsSecurity Least(TDnsSecurity a, TDnsSecurity b) { return a < b ? a : b; }

}  // namespace

TValidator::TValidator(TTrustAnchors& anchors, TOneLog* log, TClock clock)
    : anchors_(anchors),
      log_(log),
      clock_(clock ? std::move(clock) : TClock([] { return int64_t(time(nullptr)); })) {
  // Without a log clockLog_ stays null, and LogClock then does nothing.
  if (log_ != nullptr) clockLog_ = std::make_unique<TRepeatLog>(*log_, TOneLog::kError);
}

TValidator::~TValidator() = default;

bool TValidator::Anchored(const std::string& zone) const {
  // The anchors' owners are compared in lower case as they stand, so only the zone asked for is
  // converted.
  const std::vector<std::string> owners = anchors_.Owners();
  return std::find(owners.begin(), owners.end(), AsciiLower(zone)) != owners.end();
}

std::vector<TValidator::TSet> TValidator::Sets(TDnsPacket& answer) {
  std::vector<TSet> sets;
  for (std::vector<TRR>* section : {&answer.Answer, &answer.Authority}) {
    // The search for a set starts at the current section, so records of the same owner and type in
    // both sections form two sets. Sets of the answer section come first, which Check uses to tell
    // them apart by index.
    const size_t first = sets.size();
    const bool inAnswer = section == &answer.Answer;
    for (TRR& rr : *section) {
      if (rr.Type == kTypeRrsig || rr.Type == kTypeOpt) continue;
      auto it = std::find_if(sets.begin() + long(first), sets.end(), [&](const TSet& s) {
        return s.Type == rr.Type && SameAscii(s.Owner, rr.Name);
      });
      if (it == sets.end()) {
        sets.push_back(TSet{rr.Name, rr.Type, {}, {}, TDnsSecurity::Unchecked, -1, inAnswer});
        it = sets.end() - 1;
      }
      // The sets point into the packet's own vectors: these must not grow or shrink while the sets
      // are in use, and changes made through the pointers reach the packet.
      it->Records.push_back(&rr);
    }
    // A second pass, since a signature may stand before the records it covers. One that fits no
    // set of its section is dropped.
    for (TRR& rr : *section) {
      TRrsig sig;
      if (rr.Type != kTypeRrsig || !ParseRrsig(rr.Data.data(), rr.DataLength, sig)) continue;
      for (auto it = sets.begin() + long(first); it != sets.end(); ++it)
        if (it->Type == sig.TypeCovered && SameAscii(it->Owner, rr.Name)) it->Sigs.push_back(sig);
    }
  }
  return sets;
}

void TValidator::LogClock(const TSet& set, const TRrsig& sig) {
  if (!clockLog_) return;
  const int64_t now = clock_();
  clockLog_->Write(kClockKind, std::string(kClockKind) + ": the clock reads " + UtcText(now) +
                                   " UTC, the signature of " + set.Owner + " " +
                                   TypeName(set.Type) + " is valid from " + UtcText(sig.Inception) +
                                   " to " + UtcText(sig.Expiration) +
                                   " UTC; check the system clock");
}

bool TValidator::Verified(TSet& set, const std::vector<std::shared_ptr<const TZoneKey>>& keys,
                          std::vector<TDnsKey>* signers) {
  const int64_t now = clock_();
  const TRrsig* late = nullptr;
  bool good = false;
  const std::vector<const TRR*> records(set.Records.begin(), set.Records.end());
  for (const TRrsig& sig : set.Sigs) {
    // A signature that counts more labels than its owner has cannot belong to it; fewer labels
    // mean a wildcard's expansion.
    if (!AlgorithmSupported(sig.Algorithm) || sig.Labels > LabelCount(set.Owner)) continue;
    std::vector<uint8_t> data;
    for (const auto& key : keys) {
      if (key->Key.Tag != sig.KeyTag || key->Key.Algorithm != sig.Algorithm) continue;
      // The time is checked only once a key fits, so the warning about the clock concerns
      // signatures by a key of this zone. The time belongs to the signature, hence no other key
      // can help and the loop ends.
      if (SignatureTime(sig, now) != TSignatureTime::Valid) {
        late = &sig;
        break;
      }
      // Built once per signature, and only when a key fits and the time is right.
      if (data.empty()) data = SignedData(sig, set.Owner, set.Type, records);
      // Two keys can share a tag and an algorithm, so a failure moves on to the next key instead
      // of rejecting the signature.
      if (!Verify(*key, data, sig.Signature)) continue;
      if (!good) {
        // The records last no longer than their signature and its TTL.
        const int64_t left = int64_t(int32_t(sig.Expiration - uint32_t(now)));
        for (TRR* rr : set.Records)
          rr->Ttl = int32_t(std::min<int64_t>({rr->Ttl, sig.OriginalTtl, left}));
        // Kept for Check, which must still see a proof that no closer name exists. An owner
        // a.b.example. with a signature of one label gets 1; -1 stands for no expansion.
        set.WildcardLabels = sig.Labels < LabelCount(set.Owner) ? sig.Labels : -1;
      }
      good = true;
      // Without a list to fill, one good signature settles it. With one, the remaining signatures
      // are tried as well, so that signers holds each key that signed, as the trust anchors need.
      if (signers == nullptr) return true;
      signers->push_back(key->Key);
    }
  }
  // An out-of-date signature is worth a warning only when no other one carried the set.
  if (!good && late != nullptr) LogClock(set, *late);
  return good;
}

void TValidator::Remember(const std::string& zone, const TKeys& keys, int32_t ttl) {
  TKeys kept = keys;
  // Expiry runs on the steady clock, so setting the system clock does not stretch or cut it. At
  // least one second is kept even for a TTL of zero.
  kept.Expires = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(ttl, 1));
  std::lock_guard hold(lock_);
  keys_[AsciiLower(zone)] = std::move(kept);
}

TValidator::TKeys TValidator::KeysOf(const std::string& zone, const TFetch& fetch) {
  {
    // The lock is released before the fetches below, which would otherwise hold up other threads.
    // Two threads may therefore fetch the same zone at once, and the later result replaces the
    // earlier.
    std::lock_guard hold(lock_);
    auto it = keys_.find(AsciiLower(zone));
    if (it != keys_.end() && it->second.Expires > std::chrono::steady_clock::now())
      return it->second;
  }
  TKeys keys;
  // Failures are remembered as well, which spares the fetches for the zone until their time is up.
  auto fail = [&](TDnsSecurity security, int32_t ttl) {
    keys.Security = security;
    Remember(zone, keys, ttl);
    return keys;
  };
  // An anchored zone needs no word from its parent; for another zone the DS is asked for first, as
  // it decides whether the zone is signed at all.
  if (!Anchored(zone)) {
    const TFound ds = fetch(zone, kTypeDs);
    if (ds.Count < 0 && ds.Count != TResolver::kNoSuchName)
      return fail(TDnsSecurity::Bogus, kFailedTtl);
    if (ds.Security == TDnsSecurity::Insecure) return fail(TDnsSecurity::Insecure, kBogusTtl);
    if (ds.Security != TDnsSecurity::Secure) return fail(TDnsSecurity::Bogus, kBogusTtl);
    // The absence itself is proven here, as the answer was secure, so the zone is unsigned rather
    // than bogus.
    if (ds.Count <= 0) return fail(TDnsSecurity::Insecure, kBogusTtl);
    bool usable = false;
    for (const std::vector<uint8_t>& d : ds.Data) {
      TDs record;
      usable =
          usable || (ParseDs(d.data(), int(d.size()), record) &&
                     AlgorithmSupported(record.Algorithm) && DigestSupported(record.DigestType));
    }
    // Only algorithms this system does not know: the zone counts as unsigned.
    if (!usable) return fail(TDnsSecurity::Insecure, kBogusTtl);
  }
  const TFound found = fetch(zone, kTypeDnskey);
  if (found.Count < 0) return fail(TDnsSecurity::Bogus, kFailedTtl);
  if (found.Security == TDnsSecurity::Insecure) return fail(TDnsSecurity::Insecure, kBogusTtl);
  // The parent's DS or an anchor says the zone is signed, so missing or unproven keys are an error
  // and not a sign of an unsigned zone.
  if (found.Count == 0 || found.Security != TDnsSecurity::Secure)
    return fail(TDnsSecurity::Bogus, kBogusTtl);
  keys.Keys = ZoneKeys(KeysIn(found.Data));
  // A proven key set without a single key that may sign zone data cannot prove anything, which
  // makes the zone bogus.
  keys.Security = keys.Keys.empty() ? TDnsSecurity::Bogus : TDnsSecurity::Secure;
  Remember(zone, keys, keys.Keys.empty() ? kBogusTtl : found.Ttl);
  return keys;
}

TDnsSecurity TValidator::CheckKeySet(TSet& set, const TFetch& fetch) {
  std::vector<TDnsKey> keys;
  for (const TRR* rr : set.Records) {
    TDnsKey key;
    if (ParseDnsKey(rr->Data.data(), rr->DataLength, key)) keys.push_back(std::move(key));
  }
  std::vector<TDnsKey> entry;  // the keys the parent or an anchor vouches for
  const bool anchored = Anchored(set.Owner);
  if (anchored) {
    // Only keys the anchors trust may start the chain; other keys of the set gain trust through
    // the signature of one of these.
    for (const TDnsKey& key : keys)
      if (anchors_.Trusted(set.Owner, key)) entry.push_back(key);
  } else {
    const TFound ds = fetch(set.Owner, kTypeDs);
    if (ds.Security == TDnsSecurity::Insecure) return TDnsSecurity::Insecure;
    if (ds.Count < 0 && ds.Count != TResolver::kNoSuchName) return TDnsSecurity::Bogus;
    if (ds.Security != TDnsSecurity::Secure) return TDnsSecurity::Bogus;
    if (ds.Count <= 0) return TDnsSecurity::Insecure;
    bool usable = false;
    for (const std::vector<uint8_t>& d : ds.Data) {
      TDs record;
      if (!ParseDs(d.data(), int(d.size()), record) || !AlgorithmSupported(record.Algorithm) ||
          !DigestSupported(record.DigestType))
        continue;
      // Set before the keys are compared: a usable DS that matches no key leaves entry empty and
      // makes the set bogus, while a DS set with nothing usable makes it insecure.
      usable = true;
      for (const TDnsKey& key : keys)
        if (DsMatches(record, set.Owner, key)) entry.push_back(key);
    }
    if (!usable) return TDnsSecurity::Insecure;
  }
  std::vector<TDnsKey> signers;
  // The set has to be signed by a vouched key itself. A signature by another key in the set proves
  // nothing, since anyone can sign a set they made.
  if (entry.empty() || !Verified(set, ZoneKeys(entry), &signers)) return TDnsSecurity::Bogus;
  // The anchors are told of the whole set and its signers only after it has verified, so an
  // unproven set cannot change them.
  if (anchored) anchors_.Observe(set.Owner, keys, signers, clock_());
  return TDnsSecurity::Secure;
}

void TValidator::CheckSet(TSet& set, const TFetch& fetch) {
  if (set.Sigs.empty()) {
    // Unsigned: right only where the zone provably is.
    const TDnsSecurity zone = ZoneSecurity(set.Owner, fetch);
    // A zone that is signed, or whose state cannot be settled, owes a signature, so its lack makes
    // the set bogus.
    set.Security = zone == TDnsSecurity::Insecure ? TDnsSecurity::Insecure : TDnsSecurity::Bogus;
    return;
  }
  if (set.Type == kTypeDnskey) {
    // A key set signed by its own zone goes to the parent's DS or the anchor. KeysOf would fetch
    // the very DNSKEY set that is being checked here.
    for (const TRrsig& sig : set.Sigs)
      if (SameAscii(sig.Signer, set.Owner)) {
        set.Security = CheckKeySet(set, fetch);
        return;
      }
  }
  std::vector<std::string> signers;
  // Each fitting signer is listed once, in lower case, so its keys are looked up once however many
  // signatures it made.
  for (const TRrsig& sig : set.Sigs) {
    // A signer speaks for its own zone only; a DS for the zone above it.
    if (!InZone(set.Owner, sig.Signer) || (set.Type == kTypeDs && SameAscii(sig.Signer, set.Owner)))
      continue;
    if (std::find(signers.begin(), signers.end(), AsciiLower(sig.Signer)) == signers.end())
      signers.push_back(AsciiLower(sig.Signer));
  }
  // Holds when no signer may speak for the owner or none of their signatures verifies.
  set.Security = TDnsSecurity::Bogus;
  for (const std::string& signer : signers) {
    const TKeys keys = KeysOf(signer, fetch);
    if (keys.Security == TDnsSecurity::Insecure) {
      set.Security = TDnsSecurity::Insecure;
      return;
    }
    if (keys.Security == TDnsSecurity::Secure && Verified(set, keys.Keys, nullptr)) {
      set.Security = TDnsSecurity::Secure;
      return;
    }
  }
}

TDnsSecurity TValidator::ZoneSecurity(const std::string& name, const TFetch& fetch) {
  // From the closest anchor above the name.
  std::string zone;
  // The anchor with the most labels wins: with anchors for "." and "example.", the walk for
  // a.example. starts at "example.".
  for (const std::string& owner : anchors_.Owners())
    if (InZone(name, owner) && (zone.empty() || LabelCount(owner) > LabelCount(zone))) zone = owner;
  if (zone.empty()) return TDnsSecurity::Insecure;  // no anchor above it
  const TKeys top = KeysOf(zone, fetch);
  if (top.Security != TDnsSecurity::Secure) return top.Security;
  // Down the labels: each one either a zone cut with a DS (its keys next),
  // a cut proven to have none (unsigned from there), or a name inside.
  while (!SameAscii(zone, name)) {
    // Finds the name one label below the zone on the way to the name: from "com." towards a.b.com.
    // the child is first b.com., then a.b.com. The name lies below the zone at this point, so the
    // climb meets it.
    std::string child = name;
    while (!SameAscii(ParentName(child), zone)) child = ParentName(child);
    const TFound ds = fetch(child, kTypeDs);
    if (ds.Count > 0) {
      if (ds.Security != TDnsSecurity::Secure)
        return ds.Security == TDnsSecurity::Insecure ? TDnsSecurity::Insecure : TDnsSecurity::Bogus;
      const TKeys keys = KeysOf(child, fetch);
      if (keys.Security != TDnsSecurity::Secure) return keys.Security;
      zone = child;
      continue;
    }
    if (ds.Count < 0 && ds.Count != TResolver::kNoSuchName) return TDnsSecurity::Bogus;
    if (ds.Security == TDnsSecurity::Insecure) return TDnsSecurity::Insecure;
    if (ds.Security != TDnsSecurity::Secure) return TDnsSecurity::Bogus;
    // A proven cut without DS: the zone below is unsigned, and so is the name.
    if (ds.Delegation) return TDnsSecurity::Insecure;
    if (ds.Count == TResolver::kNoSuchName) return TDnsSecurity::Secure;  // nothing lives below
    zone = child;  // a name inside the same zone: its keys still hold
  }
  return TDnsSecurity::Secure;
}

bool TValidator::UnsignedCut(const TDnsPacket& referral, const std::string& child) {
  // DenialOf takes only records marked secure, so the referral must have gone through Check
  // before; otherwise there is nothing to prove with.
  const TProof proof = Prove(DenialOf(referral), child, kTypeDs);
  return proof == TProof::Delegation || proof == TProof::OptOut;
}

TDenialSet TValidator::DenialOf(const TDnsPacket& answer) {
  TDenialSet set;
  for (const TRR& rr : answer.Authority) {
    // The marks are those Check sets on the packet's records, which is why it calls this after
    // applying them. Unproven denial records must not count as proof.
    if (rr.Security != TDnsSecurity::Secure) continue;
    if (rr.Type == kTypeNsec) {
      TNsec n;
      if (ParseNsec(rr, n)) set.Nsec.push_back(std::move(n));
    } else if (rr.Type == kTypeNsec3) {
      TNsec3 n;
      if (ParseNsec3(rr, n)) set.Nsec3.push_back(std::move(n));
    }
  }
  return set;
}

TDnsSecurity TValidator::Check(TDnsPacket& answer, const std::string& zone,
                               const std::string& target, uint16_t type, TKind kind,
                               const TFetch& fetch, bool* delegation) {
  if (delegation != nullptr) *delegation = false;
  std::vector<TSet> sets = Sets(answer);
  size_t inAnswer = 0;
  while (inAnswer < sets.size() && sets[inAnswer].InAnswer) ++inAnswer;
  // Sets outside the zone the server was asked for are not checked and keep the state Unchecked,
  // as the server has no authority over them.
  for (size_t i = 0; i < sets.size(); ++i)
    if ((i < inAnswer || IsDenialType(sets[i].Type)) && InZone(sets[i].Owner, zone))
      CheckSet(sets[i], fetch);
  // Copies a set's verdict to its records. Bogus ones also get a TTL of at most kBogusTtl, so that
  // a passing fault is not held for long.
  auto apply = [](TSet& set) {
    for (TRR* rr : set.Records) {
      rr->Security = set.Security;
      if (set.Security == TDnsSecurity::Bogus) rr->Ttl = std::min(rr->Ttl, kBogusTtl);
    }
  };
  for (TSet& set : sets) apply(set);
  const TDenialSet denial = DenialOf(answer);

  // The end of the chain of aliases the answer section holds.
  std::string name = target;
  TDnsSecurity chain = TDnsSecurity::Secure;
  bool found = false;
  for (int hop = 0; hop < kMaxAliases; ++hop) {
    TSet* step = nullptr;
    // A set of the wanted type goes before an alias of the same name, so a question for the CNAME
    // itself ends at it instead of following it.
    for (size_t i = 0; i < inAnswer && step == nullptr; ++i)
      if (SameAscii(sets[i].Owner, name) && sets[i].Type == type) step = &sets[i];
    for (size_t i = 0; i < inAnswer && step == nullptr; ++i)
      if (SameAscii(sets[i].Owner, name) && sets[i].Type == kTypeCname) step = &sets[i];
    if (step == nullptr) break;
    found = true;
    // The signature proves the wildcard, not that it applies to this name. Without a proof that no
    // closer name exists the step is bogus; with an opt-out span or too many iterations it is
    // merely insecure.
    if (step->Security == TDnsSecurity::Secure && step->WildcardLabels >= 0) {
      const TProof proof = ProveWildcard(denial, step->Owner, step->WildcardLabels);
      if (proof == TProof::Failed) step->Security = TDnsSecurity::Bogus;
      else if (proof != TProof::NoName) step->Security = TDnsSecurity::Insecure;
      // The records got the earlier verdict above and must be marked again.
      apply(*step);
    }
    // The chain is worth no more than its weakest step: one insecure alias makes a secure final
    // set insecure.
    chain = Least(chain, step->Security);
    if (step->Type != kTypeCname) break;
    name = LabelsToName(step->Records.front()->Data.data(), step->Records.front()->DataLength);
  }

  switch (kind) {
    case TKind::Referral:
      // The referral as a whole gets no verdict; its records carry their own marks, which
      // UnsignedCut reads.
      return TDnsSecurity::Unchecked;
    case TKind::Positive:
      return found ? chain : TDnsSecurity::Unchecked;
    case TKind::NoName:
    case TKind::NoData:
      break;
  }
  // A negative answer is worth what its zone's signatures prove.
  TDnsSecurity signedBy = TDnsSecurity::Unchecked;
  // The best verdict among the SOA, NSEC and NSEC3 sets counts. DS sets are left out, as they
  // speak about a zone below and not about this answer.
  for (size_t i = inAnswer; i < sets.size(); ++i)
    if (sets[i].Type != kTypeDs && IsDenialType(sets[i].Type))
      signedBy = std::max(signedBy, sets[i].Security);
  // With nothing checked to go by, the walk from the anchor tells whether the zone may answer
  // without signatures.
  if (signedBy == TDnsSecurity::Unchecked) signedBy = ZoneSecurity(name, fetch);
  if (signedBy != TDnsSecurity::Secure) {
    return Least(chain,
                 signedBy == TDnsSecurity::Insecure ? TDnsSecurity::Insecure : TDnsSecurity::Bogus);
  }
  // The question is put for the end of the alias chain, not for the target, as the denial concerns
  // the last name.
  const TProof proof = Prove(denial, name, type);
  TDnsSecurity result = TDnsSecurity::Bogus;
  switch (proof) {
    case TProof::NoName:
      // The proof has to fit what the answer claims: records proving that a name does not exist do
      // not back an answer that it merely lacks the type, and the result stays bogus.
      if (kind == TKind::NoName) result = TDnsSecurity::Secure;
      break;
    case TProof::Delegation:
      if (delegation != nullptr) *delegation = true;
      [[fallthrough]];
    case TProof::NoData:
      if (kind == TKind::NoData) result = TDnsSecurity::Secure;
      break;
    case TProof::OptOut:
      // The span tells of a possible unsigned delegation, which matters to a DS question only; for
      // other types the flag stays false.
      if (delegation != nullptr) *delegation = type == kTypeDs;
      result = TDnsSecurity::Insecure;
      break;
    case TProof::Excessive:
      result = TDnsSecurity::Insecure;
      break;
    case TProof::Failed:
      break;
  }
  // An insecure or bogus alias on the way limits the verdict even when the denial itself is
  // proven.
  return Least(chain, result);
}

}  // namespace pelmar
