// Verification of the DKIM signatures of a received message.
//
//   TDkimVerifier(header): takes the message's header (its fields and the
//     empty line) and parses the first kMaxSignatures DKIM-Signature fields
//     (more are not looked at: each costs a lookup and a verification).
//   Body(piece): feeds the body, in pieces of any size, to one running hash
//     per distinct body form the signatures ask for.
//   Finish(dns, now): the outcome of each signature, in header order:
//     pass; fail (the signature or the body hash does not verify, or the
//     body is shorter than its l=); policy (it verifies, but with rsa-sha1,
//     which is never a pass, or with l= leaving content unsigned, which
//     anyone could have appended); permerror (a malformed signature, a
//     missing, revoked, unfitting or short key, or one expired);
//     temperror (the key could not be looked up now).
//   Status names are those of Authentication-Results.
//   The ARC-Message-Signature of the highest instance is verified beside
//   them (its i= the instance, no v=): ArcMessageResult() after Finish,
//   null when the message has none. ArcInstance(field): the i= of an ARC
//   field, 0 when it has none from 1 to kMaxArcInstances.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mailauth/authdns.h"
#include "mailauth/dkimcanon.h"
#include "mailauth/dkimcrypto.h"
#include "mailauth/taglist.h"

namespace pelmar {

enum class TDkimStatus { kPass, kFail, kNeutral, kPolicy, kTempError, kPermError };
const char* DkimStatusName(TDkimStatus status);

struct TDkimResult {
  TDkimStatus Status = TDkimStatus::kPermError;
  std::string Domain;     // d=
  std::string Selector;   // s=
  std::string Identity;   // i=, or "@" + d=
  std::string Algorithm;  // a=
  std::string Signature;  // b= as written, without blanks
  std::string Reason;     // why it is not a pass
};

// A key record ("v=DKIM1; k=rsa; p=..."): false when it is malformed or
// not for mail. An empty PublicKey is a revoked key.
struct TDkimKeyRecord {
  TDkimKeyType Type = TDkimKeyType::kRsa;
  std::string PublicKey;            // p=, decoded
  std::vector<std::string> Hashes;  // h=; empty: any
  bool Testing = false;             // t=y
  bool Strict = false;              // t=s: i= must be in d= itself
};
bool ParseDkimKey(std::string_view text, TDkimKeyRecord& out);

// The text of a DKIM-Signature (or ARC) field with its b= value removed and
// without its line end: what the signature itself covers of it.
std::string WithoutSignatureValue(std::string_view field);

// The canonical header data a signature covers: the fields `names` picks
// (from the bottom up, each instance once; a name without one more
// instance adds nothing), then `self` with its b= value empty and no line end.
std::string SignedHeaderData(const std::vector<TRawField>& fields,
                             const std::vector<std::string>& names, std::string_view self,
                             TCanon canon);

constexpr int kMaxArcInstances = 50;
int ArcInstance(const TRawField& field);

class TDkimVerifier {
 public:
  static constexpr int kMaxSignatures = 8;

  explicit TDkimVerifier(std::string header);
  ~TDkimVerifier();
  TDkimVerifier(const TDkimVerifier&) = delete;
  TDkimVerifier& operator=(const TDkimVerifier&) = delete;

  bool HasSignatures() const { return !signatures_.empty() || arcSignature_; }
  void Body(std::string_view piece);
  std::vector<TDkimResult> Finish(TAuthDns& dns, std::time_t now);
  const TDkimResult* ArcMessageResult() const { return arcSignature_ ? &arcResult_ : nullptr; }
  const std::vector<TRawField>& Fields() const { return fields_; }

 private:
  struct TSignature;
  struct TBodyHash;
  std::unique_ptr<TSignature> Parse(const TRawField& field, bool arc);
  void Read(TSignature& signature, bool arc);
  TDkimResult Verify(TSignature& signature, TAuthDns& dns, std::time_t now);

  std::string header_;
  std::vector<TRawField> fields_;
  std::vector<std::unique_ptr<TSignature>> signatures_;
  std::vector<std::unique_ptr<TBodyHash>> bodies_;
  std::unique_ptr<TSignature> arcSignature_;
  TDkimResult arcResult_;
};

}  // namespace pelmar
