// ARC chain validation and sealing. See arc.h.
#include "mailauth/arc.h"

#include "foundation/asciicase.h"
#include "foundation/base64.h"
#include "foundation/format.h"
#include "mailauth/authresults.h"
#include "mailauth/taglist.h"

namespace pelmar {

namespace {

// One instance's fields, as raw text.
struct TArcSet {
  std::string_view Results;
  std::string_view Signature;
  std::string_view Seal;
};

// Takes what follows the first colon of a raw field, line folds included; text without a colon
// gives an empty view. The result points into `raw`, so it lives only as long as that text.
std::string_view ValueOf(std::string_view raw) {
  const size_t colon = raw.find(':');
  return colon == std::string_view::npos ? std::string_view() : raw.substr(colon + 1);
}

// One tag's value out of a raw field. A list that can't be parsed and a missing tag both come back
// as empty text, so a caller comparing cv= with a wanted word treats the two alike.
std::string Tag(std::string_view raw, std::string_view name) {
  TTagList tags;
  if (!ParseTagList(ValueOf(raw), tags)) return {};
  const std::string* value = TagValue(tags, name);
  return value ? *value : std::string();
}

// ARC-Authentication-Results begin with "i=N;", the rest is no tag list.
int ResultsInstance(const TRawField& field) {
  const std::string_view value = FieldValue(field);
  const std::string text = WithoutBlanks(value.substr(0, value.find(';')));
  // Zero is the answer for every malformed instance, and CollectSets turns it into a failed chain.
  // A value starting "i=2;" leaves "i=2" here and gives 2, while "i=" or "i=2x" gives 0.
  if (text.compare(0, 2, "i=") != 0) return 0;
  int n = 0;
  for (char c : std::string_view(text).substr(2)) {
    // The size test comes before the next digit is added, so a long run of digits stops early and
    // can't overflow `n`.
    if (c < '0' || c > '9' || n > kMaxArcInstances) return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= kMaxArcInstances ? n : 0;
}

// The sets by instance (instance 1 first); false when they are not
// 1..N with exactly one field of each kind.
bool CollectSets(const std::vector<TRawField>& fields, std::vector<TArcSet>& sets) {
  sets.clear();
  for (const TRawField& field : fields) {
    // A pointer to member picks which of the three views this field fills, so that the checks
    // below are written once for all three kinds.
    std::string_view TArcSet::*slot = nullptr;
    int instance = 0;
    if (SameAscii(field.Name, "ARC-Authentication-Results")) {
      slot = &TArcSet::Results;
      instance = ResultsInstance(field);
    } else if (SameAscii(field.Name, "ARC-Message-Signature")) {
      slot = &TArcSet::Signature;
      instance = ArcInstance(field);
    } else if (SameAscii(field.Name, "ARC-Seal")) {
      slot = &TArcSet::Seal;
      instance = ArcInstance(field);
    } else {
      continue;
    }
    // One ARC field without a usable instance spoils the whole chain; it is not passed over like
    // an unrelated field.
    if (instance == 0) return false;
    // The fields may come in any order, so the list grows to the highest instance seen. Instances
    // 1 and 3 alone give three sets, the second of them empty, which the last loop refuses.
    if (sets.size() < static_cast<size_t>(instance)) sets.resize(static_cast<size_t>(instance));
    std::string_view& place = sets[static_cast<size_t>(instance) - 1].*slot;
    // A filled place means a second field of the same kind and instance. The views point into
    // `fields`, which must outlive `sets`.
    if (!place.empty()) return false;
    place = field.Raw;
  }
  for (const TArcSet& set : sets)
    if (set.Results.empty() || set.Signature.empty() || set.Seal.empty()) return false;
  return true;
}

// What the seal of set `count` covers: every set up to it, in order, with
// its own b= value empty.
std::string SealData(const std::vector<TArcSet>& sets, size_t count) {
  std::string data;
  for (size_t k = 0; k < count; ++k) {
    data += CanonHeader(sets[k].Results, TCanon::kRelaxed);
    data += CanonHeader(sets[k].Signature, TCanon::kRelaxed);
    // Earlier seals go in whole, with their b= values; only the seal of set `count` is left for
    // the special form below. For `count` 2 the order is results 1, signature 1, seal 1, results
    // 2, signature 2, then seal 2.
    if (k + 1 < count) data += CanonHeader(sets[k].Seal, TCanon::kRelaxed);
  }
  // `count` must be at least 1 here, since the last set is read without a check.
  std::string last = CanonHeader(WithoutSignatureValue(sets[count - 1].Seal), TCanon::kRelaxed);
  // CanonHeader ends each relaxed field with CR LF, but the seal being computed enters the signed
  // data without it, so two bytes come off.
  last.resize(last.size() - 2);
  return data + last;
}

// Checks one seal against the data SealData built for it. Missing tags, another algorithm than
// rsa-sha256 and an unanswered DNS question all count as not verified; no temporary failure is
// told apart.
bool SealVerifies(std::string_view seal, const std::string& data, TAuthDns& dns) {
  TTagList tags;
  if (!ParseTagList(ValueOf(seal), tags)) return false;
  const std::string *a = TagValue(tags, "a"), *d = TagValue(tags, "d"), *s = TagValue(tags, "s"),
                    *b = TagValue(tags, "b");
  std::string signature;
  if (!a || *a != "rsa-sha256" || !d || !s || !b || !DecodeBase64(*b, signature)) return false;
  // With s=sel and d=example.com the key is asked for at sel._domainkey.example.com, the same
  // place as a DKIM key.
  const TAuthDnsAnswer answer = dns.Ask(*s + "._domainkey." + *d, TAuthDns::TType::kTxt);
  for (const std::string& text : answer.Records) {
    TDkimKeyRecord key;
    // The first record that parses as an RSA key decides, good or bad; later records are not tried
    // after it.
    if (ParseDkimKey(text, key) && key.Type == TDkimKeyType::kRsa)
      return VerifyDkim(TDkimKeyType::kRsa, TDkimHash::kSha256, key.PublicKey, data, signature) ==
             TVerifyOutcome::kGood;
  }
  return false;
}

// What this host's own Authentication-Results say of the chain it received.
std::string ChainVerdict(const TRawField* results) {
  // SealMessage asks only when earlier sets exist, so a message without a results field of this
  // host has a chain nobody here vouched for, and it is sealed as failed.
  if (!results) return "fail";
  // The added blank lets a result at the very start of the value match too. Both patterns need a
  // blank or ';' in front, so "xarc=pass" does not count.
  const std::string value = " " + UnfoldedValue(*results);
  for (const char* before : {" arc=pass", ";arc=pass"})
    if (value.find(before) != std::string::npos) return "pass";
  return "fail";
}

// Breaks a long value into pieces of 72 characters joined by CR LF TAB. A signature of 256 bytes
// is 344 Base64 characters, hence four full pieces and one of 56.
std::string Folded(std::string_view value) {
  std::string out;
  for (size_t at = 0; at < value.size(); at += 72) {
    if (at > 0) out += "\r\n\t";
    out += value.substr(at, 72);
  }
  return out;
}

}  // namespace

const char* ArcStatusName(TArcStatus status) {
  switch (status) {
    case TArcStatus::kNone:
      return "none";
    case TArcStatus::kPass:
      return "pass";
    case TArcStatus::kFail:
      return "fail";
  }
  return "none";
}

TArcStatus ValidateArcChain(const std::vector<TRawField>& fields, const TDkimResult* latest,
                            TAuthDns& dns) {
  std::vector<TArcSet> sets;
  // The order matters: a malformed collection is a failure even if `sets` is still empty, and only
  // a clean, empty one means no chain.
  if (!CollectSets(fields, sets)) return TArcStatus::kFail;
  if (sets.empty()) return TArcStatus::kNone;
  // The checks that need no DNS come first. With three sets the cv= values must read none, pass,
  // pass; a missing cv= is empty text and fails as well.
  for (size_t k = 0; k < sets.size(); ++k)
    if (Tag(sets[k].Seal, "cv") != (k == 0 ? "none" : "pass")) return TArcStatus::kFail;
  if (!latest || latest->Status != TDkimStatus::kPass) return TArcStatus::kFail;
  // Goes from the newest seal to the oldest and stops at the first that fails, each one checked
  // over the sets up to its own.
  for (size_t k = sets.size(); k > 0; --k)
    if (!SealVerifies(sets[k - 1].Seal, SealData(sets, k), dns)) return TArcStatus::kFail;
  return TArcStatus::kPass;
}

std::string SealMessage(const TDkimKeys& keys, const std::string& domain, const std::string& servId,
                        const std::string& lines, const std::string& source, std::time_t now) {
  const TDkimSigningKey* signer = nullptr;
  const std::vector<TDkimSigningKey> candidates = keys.For(domain);
  // `signer` points into `candidates`, which therefore has to stay alive and unchanged to the end.
  // There is no break, so the last RSA key of the domain wins.
  for (const TDkimSigningKey& key : candidates)
    if (key.Key->Type() == TDkimKeyType::kRsa) signer = &key;
  TOutgoingMessage message;
  if (!signer || !message.Load(lines, source)) return {};
  std::vector<TArcSet> sets;
  // The limit is tested before this host's set is numbered, so the new instance never exceeds
  // kMaxArcInstances.
  if (!CollectSets(message.Fields, sets) || sets.size() >= kMaxArcInstances) return {};
  if (!sets.empty() && Tag(sets.back().Seal, "cv") == "fail") return {};
  const int instance = static_cast<int>(sets.size()) + 1;

  const TRawField* ours = nullptr;
  // Stops at the first match from the top; an older field of the same name further down is not
  // used.
  for (const TRawField& field : message.Fields)
    if (SameAscii(field.Name, "Authentication-Results") && SameAscii(ServIdOf(field), servId)) {
      ours = &field;
      break;
    }
  // An existing field is copied with its value as it stands behind the new instance. Without one,
  // instance 2 and servId "mx" give "ARC-Authentication-Results: i=2; mx; none".
  const std::string results =
      ours ? Format("ARC-Authentication-Results: i=%d;", instance) + std::string(FieldValue(*ours))
           : ArcAuthResultsField(instance, servId, {});
  const std::string signature =
      DkimSignatureField(message.Fields, message.BodyHash, *signer, now, instance);
  if (signature.empty()) return {};
  const std::string cv = sets.empty() ? "none" : ChainVerdict(ours);
  // The text ends at "b=" because the seal signs itself with an empty signature value; a validator
  // gets the same form by taking the value out.
  std::string seal = Format(
      "ARC-Seal: i=%d; a=rsa-sha256; t=%lld; cv=%s;\r\n\td=%s; s=%s; b=", instance,
      static_cast<long long>(now), cv.c_str(), signer->Domain.c_str(), signer->Selector.c_str());
  // The set holds views of these three strings, so none may change until SealData has run. That is
  // why the signature value is appended to `seal` only after signing.
  sets.push_back({results, signature, seal});
  std::string value;
  if (!signer->Key->Sign(SealData(sets, sets.size()), value)) return {};
  seal += Folded(Base64Encode(value)) + "\r\n";
  return seal + signature + results;
}

}  // namespace pelmar
