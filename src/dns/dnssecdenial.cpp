// NSEC and NSEC3 denial of existence; see dnssecdenial.h.
#include "dns/dnssecdenial.h"

#include <openssl/evp.h>

#include <algorithm>

#include "dns/dnsquery.h"
#include "dns/dnssecsig.h"

namespace pelmar {

namespace {

// Decides what a set of NSEC or NSEC3 records proves about a name and type: that the name or only
// the type is missing, that there is an unsigned delegation, or nothing. ParseNsec and ParseNsec3
// turn received records into the structs searched here. Prove looks for a record of the name
// itself, then for a span around it and the wildcard that could have answered; ProveWildcard needs
// only the span. Spans rest on canonical name order for NSEC and on hash order for NSEC3.
// Signatures are not checked here, so a proof is only as good as the records given.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// Empty labels are skipped, so "Example" and "example." give the same list and the root gives an
// empty one.
std::vector<std::string> LabelsOf(const std::string& name) {
  std::vector<std::string> labels;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    if (dot > start) {
      std::string label = name.substr(start, dot - start);
      for (char& c : label) c = Lower(c);
      labels.push_back(std::move(label));
    }
    start = dot + 1;
  }
  return labels;
}

bool Same(const std::string& a, const std::string& b) { return CompareNames(a, b) == 0; }

// Strictly below.
bool Below(const std::string& name, const std::string& zone) {
  return !Same(name, zone) && InZone(name, zone);
}

// The longest name that both lie in.
std::string CommonAncestor(const std::string& a, const std::string& b) {
  const std::vector<std::string> x = LabelsOf(a);
  const std::vector<std::string> y = LabelsOf(b);
  size_t n = 0;
  while (n < x.size() && n < y.size() && x[x.size() - 1 - n] == y[y.size() - 1 - n]) ++n;
  std::string out;
  for (size_t i = x.size() - n; i < x.size(); ++i) out += x[i] + ".";
  return out.empty() ? "." : out;
}

// The ancestor of `name` one label longer than `ancestor`.
std::string NextCloser(const std::string& name, const std::string& ancestor) {
  const std::vector<std::string> labels = LabelsOf(name);
  const size_t keep = size_t(LabelCount(ancestor)) + 1;
  std::string out;
  for (size_t i = labels.size() - std::min(keep, labels.size()); i < labels.size(); ++i)
    out += labels[i] + ".";
  return out.empty() ? "." : out;
}

std::string Wildcard(const std::string& encloser) {
  return encloser == "." ? "*." : "*." + encloser;
}

// The span from `owner` to `next` holds `name` strictly inside; the last
// record of a zone wraps round to its apex.
template <typename T, typename Less>
bool Covers(const T& owner, const T& next, const T& name, Less less) {
  // Both ends lie outside the span, since those names exist. With owner 90 and next 10 the
  // wrapping case below covers 95 and 5 but not 50; when owner and next are equal, a zone's only
  // record covers everything but itself.
  if (less(owner, next)) return less(owner, name) && less(name, next);
  return less(owner, name) || less(name, next);
}

bool NameLess(const std::string& a, const std::string& b) { return CompareNames(a, b) < 0; }

// An NSEC's span; the last of a zone (its next is the apex) covers only
// names inside that zone.
bool NsecCovers(const TNsec& n, const std::string& name) {
  return Covers(n.Owner, n.Next, name, NameLess) &&
         (NameLess(n.Owner, n.Next) || InZone(name, n.Next));
}

// A zone's apex has both NS and SOA; NS alone marks the parent's side of a zone cut.
bool Delegation(const std::vector<uint8_t>& bitmap) {
  return HasType(bitmap, kTypeNs) && !HasType(bitmap, kTypeSoa);
}

// A record of the name itself: what its type bitmap proves.
TProof AtName(const std::vector<uint8_t>& bitmap, uint16_t qtype) {
  if (HasType(bitmap, qtype) || HasType(bitmap, kTypeCname)) return TProof::Failed;
  // DS records live on the parent's side of a cut, so for them the parent's record may speak. For
  // other types that record can't deny what the child zone holds, hence Failed at the end.
  if (qtype == kTypeDs) {
    if (HasType(bitmap, kTypeSoa)) return TProof::Failed;  // the child's apex
    return HasType(bitmap, kTypeNs) ? TProof::Delegation : TProof::NoData;
  }
  return Delegation(bitmap) ? TProof::Failed : TProof::NoData;
}

bool Base32HexDecode(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'v') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'V') v = c - 'A' + 10;
    else return false;
    // Old bits shift out at the top; only the lowest `bits` are still to be used. "VV" gives 31,
    // then 1023 with ten bits: the upper eight make 255, and the two left over are dropped.
    buffer = (buffer << 5) | uint32_t(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(buffer >> bits));
    }
  }
  return !out.empty();
}

TProof ProveNsec(const std::vector<TNsec>& set, const std::string& qname, uint16_t qtype) {
  for (const TNsec& n : set)
    if (Same(n.Owner, qname)) return AtName(n.Bitmap, qtype);
  const TNsec* cover = nullptr;
  for (const TNsec& n : set) {
    if (!NsecCovers(n, qname)) continue;
    // The parent side of a delegation says nothing of names below it.
    if (Delegation(n.Bitmap) && Below(qname, n.Owner)) continue;
    cover = &n;
    break;
  }
  if (cover == nullptr) return TProof::Failed;
  // A name whose next is below the question: it is an empty non-terminal.
  if (Below(cover->Next, qname)) return TProof::NoData;
  // Owner and next both exist, so the longer ancestor shared with either is the closest encloser.
  // For x.y.example. between b.example. and z.y.example. it is y.example., and the wildcard to
  // rule out is *.y.example.
  const std::string a = CommonAncestor(qname, cover->Owner);
  const std::string b = CommonAncestor(qname, cover->Next);
  const std::string encloser = LabelCount(a) >= LabelCount(b) ? a : b;
  const std::string wildcard = Wildcard(encloser);
  // An existing wildcard applies to the question, so its own types decide; the name counts as
  // missing only when the wildcard is covered too.
  for (const TNsec& n : set)
    if (Same(n.Owner, wildcard)) return AtName(n.Bitmap, qtype);
  for (const TNsec& n : set)
    if (NsecCovers(n, wildcard)) return TProof::NoName;
  return TProof::Failed;
}

// The NSEC3 records of one zone with one set of parameters.
class TNsec3Proof {
 public:
  // The first record sets zone, salt and iterations; records that differ are left out, as hashes
  // made differently can't be compared. set_ points into `all`, which must outlive this object.
  explicit TNsec3Proof(const std::vector<TNsec3>& all) {
    for (const TNsec3& n : all) {
      if (first_ == nullptr) first_ = &n;
      if (Same(n.Zone, first_->Zone) && n.Iterations == first_->Iterations &&
          n.Salt == first_->Salt)
        set_.push_back(&n);
    }
  }

  // Has to be asked first: the other methods rely on first_, which is null for an empty list.
  bool Usable(const std::string& qname) const {
    return first_ != nullptr && InZone(qname, first_->Zone);
  }
  bool Excessive() const { return first_->Iterations > kMaxNsec3Iterations; }
  const std::string& Zone() const { return first_->Zone; }

  const TNsec3* Match(const std::string& name) const {
    const std::vector<uint8_t> h = Hash(name);
    for (const TNsec3* n : set_)
      if (n->Hash == h) return n;
    return nullptr;
  }

  const TNsec3* Cover(const std::string& name) const {
    const std::vector<uint8_t> h = Hash(name);
    auto less = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { return a < b; };
    for (const TNsec3* n : set_)
      if (Covers(n->Hash, n->Next, h, less)) return n;
    return nullptr;
  }

  // The closest encloser of qname that a record matches, with the record
  // that covers the next closer name; false without such a pair.
  bool Encloser(const std::string& qname, std::string& encloser, const TNsec3*& next) const {
    // Starts at the parent because ProveNsec3 has already found no record for qname itself. For
    // a.b.example. in zone example. it tries b.example., then example.
    for (std::string candidate = ParentName(qname); InZone(candidate, Zone());
         candidate = ParentName(candidate)) {
      const TNsec3* match = Match(candidate);
      if (match != nullptr) {
        // Names below a zone cut or a DNAME are not this zone's to deny.
        if (Delegation(match->Bitmap) || HasType(match->Bitmap, kTypeDname)) return false;
        next = Cover(NextCloser(qname, candidate));
        encloser = candidate;
        return next != nullptr;
      }
      // ParentName gives "." for ".", so without this the walk in the root zone would not end.
      if (candidate == "." || Same(candidate, Zone())) break;
    }
    return false;
  }

 private:
  std::vector<uint8_t> Hash(const std::string& name) const {
    return Nsec3Hash(name, first_->Salt, first_->Iterations);
  }

  const TNsec3* first_ = nullptr;
  std::vector<const TNsec3*> set_;
};

TProof ProveNsec3(const std::vector<TNsec3>& all, const std::string& qname, uint16_t qtype) {
  const TNsec3Proof proof(all);
  if (!proof.Usable(qname)) return TProof::Failed;
  // Tested before any hashing, since each hash costs Iterations + 1 rounds of SHA-1.
  if (proof.Excessive()) return TProof::Excessive;
  if (const TNsec3* match = proof.Match(qname)) return AtName(match->Bitmap, qtype);
  std::string encloser;
  const TNsec3* next = nullptr;
  if (!proof.Encloser(qname, encloser, next)) return TProof::Failed;
  // An opt-out span may hold unsigned delegations that have no record, so it can't prove the name
  // missing, whatever the wildcard says.
  if (next->OptOut()) return TProof::OptOut;
  if (const TNsec3* wildcard = proof.Match(Wildcard(encloser)))
    return AtName(wildcard->Bitmap, qtype);
  return proof.Cover(Wildcard(encloser)) != nullptr ? TProof::NoName : TProof::Failed;
}

}  // namespace

std::string ParentName(const std::string& name) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos || dot + 1 >= name.size()) return ".";
  return name.substr(dot + 1);
}

// Compares labels from the right, so b.example. comes before a.z.example., and a name comes before
// the names below it.
int CompareNames(const std::string& a, const std::string& b) {
  const std::vector<std::string> x = LabelsOf(a);
  const std::vector<std::string> y = LabelsOf(b);
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    const int c = x[x.size() - 1 - i].compare(y[y.size() - 1 - i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return x.size() == y.size() ? 0 : x.size() < y.size() ? -1 : 1;
}

std::string CanonicalKey(const std::string& name) {
  const std::vector<std::string> labels = LabelsOf(name);
  std::string key;
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    key += *it;
    key.push_back('\0');
  }
  return key;
}

bool HasType(const std::vector<uint8_t>& bitmap, uint16_t type) {
  const uint8_t window = uint8_t(type >> 8);
  const uint8_t low = uint8_t(type);
  size_t p = 0;
  while (p + 2 <= bitmap.size()) {
    const uint8_t w = bitmap[p];
    const size_t length = bitmap[p + 1];
    if (length == 0 || length > 32 || p + 2 + length > bitmap.size()) return false;
    if (w == window) {
      // Bit 0 is the highest of its byte: AAAA (28) is byte 3, mask 0x08. A byte past the block's
      // length means the type is absent.
      const size_t byte = low / 8;
      return byte < length && (bitmap[p + 2 + byte] & (0x80 >> (low % 8))) != 0;
    }
    p += 2 + length;
  }
  return false;
}

bool ParseNsec(const TRR& record, TNsec& out) {
  const std::vector<uint8_t>& d = record.Data;
  // Steps over the labels to the zero byte that ends the next name: for 1, 'a', 0 it stops at 2
  // and the bitmap starts at 3. Data that runs out first is refused.
  size_t p = 0;
  while (p < d.size() && d[p] != 0) p += d[p] + 1;
  if (p >= d.size()) return false;
  out.Owner = record.Name;
  out.Next = LabelsToName(d.data(), int(p));
  out.Bitmap.assign(d.begin() + long(p) + 1, d.end());
  return true;
}

bool ParseNsec3(const TRR& record, TNsec3& out) {
  const std::vector<uint8_t>& d = record.Data;
  if (d.size() < 6 || d[0] != 1) return false;  // SHA-1 is the one hash defined
  out.Flags = d[1];
  out.Iterations = Get16(&d[2]);
  size_t p = 4;
  const size_t saltLength = d[p++];
  if (p + saltLength + 1 > d.size()) return false;
  out.Salt.assign(d.begin() + long(p), d.begin() + long(p + saltLength));
  p += saltLength;
  const size_t hashLength = d[p++];
  if (hashLength == 0 || p + hashLength > d.size()) return false;
  out.Next.assign(d.begin() + long(p), d.begin() + long(p + hashLength));
  out.Bitmap.assign(d.begin() + long(p + hashLength), d.end());
  const size_t dot = record.Name.find('.');
  if (dot == std::string::npos) return false;
  // The first label is the record's own hash. It must be as long as the next hash, since the two
  // are the ends of a span compared byte by byte.
  if (!Base32HexDecode(record.Name.substr(0, dot), out.Hash) || out.Hash.size() != hashLength)
    return false;
  out.Owner = record.Name;
  out.Zone = dot + 1 < record.Name.size() ? record.Name.substr(dot + 1) : ".";
  return true;
}

std::vector<uint8_t> Nsec3Hash(const std::string& name, const std::vector<uint8_t>& salt,
                               uint16_t iterations) {
  std::vector<uint8_t> input = CanonicalName(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Runs iterations + 1 times, so zero iterations still hash once; the salt is appended again in
  // each round.
  for (int i = 0; i <= iterations; ++i) {
    input.insert(input.end(), salt.begin(), salt.end());
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
    input.assign(digest, digest + length);
  }
  return input;
}

// A failed NSEC proof falls through to the NSEC3 records when there are any; other NSEC results
// are final.
TProof Prove(const TDenialSet& set, const std::string& qname, uint16_t qtype) {
  if (!set.Nsec.empty()) {
    const TProof proof = ProveNsec(set.Nsec, qname, qtype);
    if (proof != TProof::Failed || set.Nsec3.empty()) return proof;
  }
  return set.Nsec3.empty() ? TProof::Failed : ProveNsec3(set.Nsec3, qname, qtype);
}

// For an answer made from a wildcard: shows that no closer name exists. `labels` is the label
// count of the wildcard's parent; with 1 and a.b.example. the encloser is example. An NSEC has to
// cover the whole name, an NSEC3 the next closer one, b.example.
TProof ProveWildcard(const TDenialSet& set, const std::string& qname, int labels) {
  std::string encloser = qname;
  while (LabelCount(encloser) > labels) encloser = ParentName(encloser);
  for (const TNsec& n : set.Nsec)
    if (NsecCovers(n, qname)) return TProof::NoName;
  if (set.Nsec3.empty()) return TProof::Failed;
  const TNsec3Proof proof(set.Nsec3);
  if (!proof.Usable(qname)) return TProof::Failed;
  if (proof.Excessive()) return TProof::Excessive;
  const TNsec3* next = proof.Cover(NextCloser(qname, encloser));
  if (next == nullptr) return TProof::Failed;
  return next->OptOut() ? TProof::OptOut : TProof::NoName;
}

}  // namespace pelmar
