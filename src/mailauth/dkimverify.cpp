// DKIM signature verification. See dkimverify.h.
#include "mailauth/dkimverify.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "foundation/asciicase.h"

namespace pelmar {

namespace {

// Checks the DKIM signatures and the ARC message signature of the highest instance in a received
// message. The TDkimVerifier constructor splits the header, and Read turns each signature field it
// is given into checked values tied to a running body hash, which signatures with equal body
// settings share. Body then feeds those hashes, and Finish closes them before Verify fetches the
// keys and compares body hash and signature. The calls therefore go constructor, Body for the
// whole body, then Finish once. SignedHeaderData also serves the signing side, so both sides build
// the same bytes.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::string_view(" \t\r\n").find(text.front()) != std::string_view::npos)
    text.remove_prefix(1);
  while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos)
    text.remove_suffix(1);
  return text;
}

std::vector<std::string> SplitColons(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t colon = text.find(':', at);
    out.emplace_back(Trim(text.substr(at, colon == std::string_view::npos ? colon : colon - at)));
    if (colon == std::string_view::npos) return out;
    at = colon + 1;
  }
}

bool ParseCount(std::string_view text, int64_t& out) {
  // Eighteen digits reach at most 10^18 - 1, which an int64_t holds, so the sum below can't
  // overflow. Signs and blanks are refused.
  if (text.empty() || text.size() > 18) return false;
  out = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// `identity`'s domain is `domain` or lies below it.
bool IdentityWithin(std::string_view identity, std::string_view domain) {
  const size_t at = identity.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string host = AsciiLower(identity.substr(at + 1)), d = AsciiLower(domain);
  // A longer host needs a dot right before the suffix: "mail.example.org" has one at index 4 and
  // lies within "example.org", but "myexample.org" has a 'y' before it and does not.
  return host == d ||
         (host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
          host[host.size() - d.size() - 1] == '.');
}

std::string_view WithoutLineEnd(std::string_view field) {
  while (!field.empty() && (field.back() == '\n' || field.back() == '\r')) field.remove_suffix(1);
  return field;
}

}  // namespace

const char* DkimStatusName(TDkimStatus status) {
  switch (status) {
    case TDkimStatus::kPass:
      return "pass";
    case TDkimStatus::kFail:
      return "fail";
    case TDkimStatus::kNeutral:
      return "neutral";
    case TDkimStatus::kPolicy:
      return "policy";
    case TDkimStatus::kTempError:
      return "temperror";
    case TDkimStatus::kPermError:
      return "permerror";
  }
  return "permerror";
}

std::string WithoutSignatureValue(std::string_view field) {
  field = WithoutLineEnd(field);
  std::string out(field);
  size_t at = out.find(':');
  if (at == std::string::npos) return out;
  ++at;
  while (at <= out.size()) {
    size_t end = out.find(';', at);
    if (end == std::string::npos) end = out.size();
    const size_t equals = out.find('=', at);
    // The '=' must come before this tag's ';', and the whole name must be "b", so bh= is left
    // alone. A value folded over lines goes as one: "b=AB CD; d=x" becomes "b=; d=x".
    if (equals != std::string::npos && equals < end &&
        Trim(std::string_view(out).substr(at, equals - at)) == "b") {
      out.erase(equals + 1, end - equals - 1);
      break;
    }
    at = end + 1;
  }
  return out;
}

std::string SignedHeaderData(const std::vector<TRawField>& fields,
                             const std::vector<std::string>& names, std::string_view self,
                             TCanon canon) {
  std::string data;
  std::vector<bool> used(fields.size(), false);
  for (const std::string& name : names) {
    // With To fields at indexes 1 and 4, the names to:to:to pick 4, then 1, then nothing. A
    // signer's extra name works through this: a field added later would be picked up and change
    // the data.
    for (size_t i = fields.size(); i-- > 0;) {
      if (used[i] || !SameAscii(fields[i].Name, name)) continue;
      used[i] = true;
      data += CanonHeader(fields[i].Raw, canon);
      break;
    }
  }
  std::string last = CanonHeader(WithoutSignatureValue(self), canon);
  // The relaxed form ends in CR LF, which must not be covered for the signature field itself.
  if (canon == TCanon::kRelaxed) last.resize(last.size() - 2);
  return data + last;
}

// One body digest for a combination of canonical form, hash and length limit. Text's callback
// writes into Running of this very object, so Running is declared first and the object must not
// move; bodies_ holds it by pointer.
struct TDkimVerifier::TBodyHash {
  TBodyHash(TCanon canon, TDkimHash hash, int64_t limit)
      : Canon(canon),
        Hash(hash),
        Limit(limit),
        Running(hash),
        Text(
            canon, [this](std::string_view piece) { Running.Add(piece); }, limit) {}
  TCanon Canon;
  TDkimHash Hash;
  int64_t Limit;
  THash Running;
  TBodyCanon Text;
  std::string Digest;
};

// What one signature field asks for. Field points into the verifier's fields_ and Body to an
// object owned by bodies_; Body stays null when Problem is set.
struct TDkimVerifier::TSignature {
  const TRawField* Field = nullptr;
  TDkimResult Result;
  std::string Problem;  // set: malformed
  TDkimKeyType Key = TDkimKeyType::kRsa;
  TDkimHash Hash = TDkimHash::kSha256;
  // Simple is what counts when c= is absent; "c=relaxed" sets only the header form and leaves the
  // body simple.
  TCanon HeaderCanon = TCanon::kSimple;
  TCanon BodyCanon = TCanon::kSimple;
  std::vector<std::string> Names;
  std::string BodyHash;
  std::string Value;
  int64_t Limit = -1;
  int64_t Expires = -1;
  TBodyHash* Body = nullptr;
};

TDkimVerifier::TDkimVerifier(std::string header) : header_(std::move(header)) {
  // fields_ is complete before the first Parse and must not change later, as signatures keep
  // pointers to its elements.
  fields_ = SplitHeader(header_).Fields;
  const TRawField* latestArc = nullptr;
  int latestInstance = 0;
  for (const TRawField& field : fields_) {
    if (SameAscii(field.Name, "ARC-Message-Signature")) {
      const int instance = ArcInstance(field);
      // An unusable instance counts as 0 and so never wins; of two equal instances the first
      // stays.
      if (instance > latestInstance) {
        latestInstance = instance;
        latestArc = &field;
      }
    }
    if (!SameAscii(field.Name, "DKIM-Signature")) continue;
    // The loop goes on past the limit because ARC fields may still follow.
    if (signatures_.size() >= static_cast<size_t>(kMaxSignatures)) continue;
    signatures_.push_back(Parse(field, false));
  }
  if (latestArc) arcSignature_ = Parse(*latestArc, true);
}

int ArcInstance(const TRawField& field) {
  TTagList tags;
  if (!ParseTagList(FieldValue(field), tags)) return 0;
  const std::string* i = TagValue(tags, "i");
  int64_t n = 0;
  if (!i || !ParseCount(*i, n) || n < 1 || n > kMaxArcInstances) return 0;
  return static_cast<int>(n);
}

// Defined here, where TSignature and TBodyHash are complete types, as unique_ptr needs to delete
// them.
TDkimVerifier::~TDkimVerifier() = default;

std::unique_ptr<TDkimVerifier::TSignature> TDkimVerifier::Parse(const TRawField& field, bool arc) {
  auto sig = std::make_unique<TSignature>();
  sig->Field = &field;
  Read(*sig, arc);
  return sig;
}

void TDkimVerifier::Read(TSignature& s, bool arc) {
  TTagList tags;
  if (!ParseTagList(FieldValue(*s.Field), tags)) {
    s.Problem = "malformed signature";
    return;
  }
  auto tag = [&tags](std::string_view name) { return TagValue(tags, name); };
  // These are stored before the checks so that a rejected signature can still be reported with its
  // domain and selector.
  if (const std::string* d = tag("d")) s.Result.Domain = AsciiLower(*d);
  if (const std::string* sel = tag("s")) s.Result.Selector = *sel;
  if (const std::string* a = tag("a")) s.Result.Algorithm = AsciiLower(*a);
  if (const std::string* b = tag("b")) s.Result.Signature = WithoutBlanks(*b);
  const std::string* v = tag("v");
  const std::string* bh = tag("bh");
  const std::string* h = tag("h");
  // An ARC message signature has no v=; its i= is the instance.
  if ((!arc && (!v || *v != "1")) || !bh || !h || !tag("b") || s.Result.Domain.empty() ||
      s.Result.Selector.empty() || s.Result.Algorithm.empty()) {
    s.Problem = "signature lacks a required tag";
    return;
  }
  // In an ARC field i= is the instance number, so the default identity is used there.
  s.Result.Identity = tag("i") && !arc ? *tag("i") : "@" + s.Result.Domain;
  if (!IdentityWithin(s.Result.Identity, s.Result.Domain)) {
    s.Problem = "i= is not within d=";
    return;
  }
  const std::string& a = s.Result.Algorithm;
  // The defaults of TSignature, RSA and SHA-256, already fit.
  if (a == "rsa-sha256") {
  } else if (a == "rsa-sha1") {
    s.Hash = TDkimHash::kSha1;
  } else if (a == "ed25519-sha256") {
    s.Key = TDkimKeyType::kEd25519;
  } else {
    s.Problem = "unknown algorithm";
    return;
  }
  if (const std::string* c = tag("c")) {
    const std::string canon = AsciiLower(*c);
    const size_t slash = canon.find('/');
    auto form = [](std::string_view text, TCanon& out) {
      if (text == "simple") out = TCanon::kSimple;
      else if (text == "relaxed") out = TCanon::kRelaxed;
      else return false;
      return true;
    };
    if (!form(std::string_view(canon).substr(0, slash), s.HeaderCanon) ||
        (slash != std::string::npos &&
         !form(std::string_view(canon).substr(slash + 1), s.BodyCanon))) {
      s.Problem = "unknown canonicalization";
      return;
    }
  }
  if (const std::string* q = tag("q"); q && AsciiLower(*q).find("dns/txt") == std::string::npos) {
    s.Problem = "unknown query method";
    return;
  }
  s.Names = SplitColons(*h);
  if (std::none_of(s.Names.begin(), s.Names.end(),
                   [](const std::string& name) { return SameAscii(name, "from"); })) {
    s.Problem = "From is not signed";
    return;
  }
  if (!DecodeBase64(*bh, s.BodyHash) || !DecodeBase64(*tag("b"), s.Value)) {
    s.Problem = "bad base64";
    return;
  }
  if (const std::string* l = tag("l"); l && !ParseCount(*l, s.Limit)) {
    s.Problem = "bad l=";
    return;
  }
  int64_t signedAt = -1;
  if (const std::string* t = tag("t"); t && !ParseCount(*t, signedAt)) {
    s.Problem = "bad t=";
    return;
  }
  if (const std::string* x = tag("x")) {
    // With t=1000 an x= of 900 is refused and 1000 is accepted; without t= there is nothing to
    // compare.
    if (!ParseCount(*x, s.Expires) || (signedAt >= 0 && s.Expires < signedAt)) {
      s.Problem = "bad x=";
      return;
    }
  }
  // Reached only by a signature without a problem, so malformed ones cause no body hashing. Vector
  // growth leaves s.Body valid because bodies_ holds pointers.
  for (const auto& body : bodies_)
    if (body->Canon == s.BodyCanon && body->Hash == s.Hash && body->Limit == s.Limit)
      s.Body = body.get();
  if (!s.Body) {
    bodies_.push_back(std::make_unique<TBodyHash>(s.BodyCanon, s.Hash, s.Limit));
    s.Body = bodies_.back().get();
  }
}

void TDkimVerifier::Body(std::string_view piece) {
  for (const auto& body : bodies_) body->Text.Feed(piece);
}

std::vector<TDkimResult> TDkimVerifier::Finish(TAuthDns& dns, std::time_t now) {
  // The canonicaliser ends before its hash so that its last output is counted, and all digests are
  // ready before the first Verify.
  for (const auto& body : bodies_) {
    body->Text.Finish();
    body->Digest = body->Running.Finish();
  }
  std::vector<TDkimResult> out;
  for (const auto& signature : signatures_) out.push_back(Verify(*signature, dns, now));
  if (arcSignature_) arcResult_ = Verify(*arcSignature_, dns, now);
  return out;
}

TDkimResult TDkimVerifier::Verify(TSignature& s, TAuthDns& dns, std::time_t now) {
  TDkimResult r = s.Result;
  auto status = [&r](TDkimStatus st, std::string reason) {
    r.Status = st;
    r.Reason = std::move(reason);
    return r;
  };
  // This has to come first: a signature with a problem has no Body to compare.
  if (!s.Problem.empty()) return status(TDkimStatus::kPermError, s.Problem);
  // Checked before the lookup to spare a query; the very second that x= names still counts as
  // valid.
  if (s.Expires >= 0 && s.Expires < now)
    return status(TDkimStatus::kPermError, "signature expired");
  TAuthDnsAnswer answer = dns.Ask(r.Selector + "._domainkey." + r.Domain, TAuthDns::TType::kTxt);
  if (answer.Status == TAuthDnsStatus::kTempFail)
    return status(TDkimStatus::kTempError, "key lookup failed");
  TDkimKeyRecord key;
  bool found = false;
  for (const std::string& text : answer.Records)
    if ((found = ParseDkimKey(text, key))) break;
  if (!found) return status(TDkimStatus::kPermError, "no key");
  if (key.PublicKey.empty()) return status(TDkimStatus::kPermError, "key revoked");
  if (key.Type != s.Key) return status(TDkimStatus::kPermError, "key of another type");
  const std::string hashName = s.Hash == TDkimHash::kSha1 ? "sha1" : "sha256";
  if (!key.Hashes.empty() &&
      std::find(key.Hashes.begin(), key.Hashes.end(), hashName) == key.Hashes.end())
    return status(TDkimStatus::kPermError, "hash not allowed by the key");
  // Identity "@mail.example.org" fits d=example.org in Read but is refused here under t=s.
  if (key.Strict && AsciiLower(r.Identity.substr(r.Identity.rfind('@') + 1)) != r.Domain)
    return status(TDkimStatus::kPermError, "key requires i= in d= itself");
  if (s.Body->Digest != s.BodyHash) return status(TDkimStatus::kFail, "body hash did not verify");
  // With l=500, a Length() of 420 fails here, while 620 goes on to the policy result below if the
  // signature verifies.
  if (s.Limit >= 0 && s.Body->Text.Length() < s.Limit)
    return status(TDkimStatus::kFail, "body shorter than l=");
  const std::string data = SignedHeaderData(fields_, s.Names, s.Field->Raw, s.HeaderCanon);
  switch (VerifyDkim(s.Key, s.Hash, key.PublicKey, data, s.Value)) {
    case TVerifyOutcome::kGood:
      break;
    case TVerifyOutcome::kBad:
      return status(TDkimStatus::kFail, "signature did not verify");
    case TVerifyOutcome::kBadKey:
      return status(TDkimStatus::kPermError, "unusable key");
    case TVerifyOutcome::kWeakKey:
      return status(TDkimStatus::kPermError, "key shorter than 1024 bits");
  }
  // Only a signature that verified gets here, so policy is told apart from fail.
  if (s.Hash == TDkimHash::kSha1) return status(TDkimStatus::kPolicy, "rsa-sha1 is not accepted");
  if (s.Limit >= 0 && s.Body->Text.Length() > s.Limit)
    return status(TDkimStatus::kPolicy, "content after l= is unsigned");
  return status(TDkimStatus::kPass, {});
}

bool ParseDkimKey(std::string_view text, TDkimKeyRecord& out) {
  TTagList tags;
  if (!ParseTagList(text, tags)) return false;
  // Clears what an earlier record tried by Verify may have left.
  out = TDkimKeyRecord{};
  // v= may be absent, but if present it has to be the first tag and exactly DKIM1.
  if (const std::string* v = TagValue(tags, "v"); v && (*v != "DKIM1" || tags[0].first != "v"))
    return false;
  const std::string* p = TagValue(tags, "p");
  // A missing p= fails here, while an empty one is kept for Verify to report as revoked.
  if (!p || !DecodeBase64(*p, out.PublicKey)) return false;
  if (const std::string* k = TagValue(tags, "k")) {
    const std::string type = AsciiLower(*k);
    if (type == "ed25519") out.Type = TDkimKeyType::kEd25519;
    else if (type != "rsa") return false;
  }
  if (const std::string* h = TagValue(tags, "h"))
    for (const std::string& name : SplitColons(AsciiLower(*h))) out.Hashes.push_back(name);
  if (const std::string* s = TagValue(tags, "s")) {
    const std::vector<std::string> services = SplitColons(AsciiLower(*s));
    if (std::find(services.begin(), services.end(), "*") == services.end() &&
        std::find(services.begin(), services.end(), "email") == services.end())
      return false;
  }
  if (const std::string* t = TagValue(tags, "t"))
    for (const std::string& flag : SplitColons(AsciiLower(*t))) {
      if (flag == "y") out.Testing = true;
      if (flag == "s") out.Strict = true;
    }
  return true;
}

}  // namespace pelmar
