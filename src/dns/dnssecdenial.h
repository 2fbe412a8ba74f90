// Proofs that a name or a type does not exist: the NSEC and NSEC3 records a
// signed zone answers with, and what a set of them proves for a question.
//
//   CompareNames(a, b): the canonical order of names (label by label from
//     the right, letters in lower case): <0, 0 or >0.
//   ParseNsec / ParseNsec3(record, out): false for malformed data, an NSEC3
//     owner that is no base32hex hash, or a hash algorithm other than SHA-1.
//   Nsec3Hash(name, salt, iterations): the hashed owner name.
//   Prove(set, qname, qtype): what the records prove about the question:
//     NoName (the name does not exist, nor a wildcard that could answer it),
//     NoData (the name, or the wildcard answering it, has no records of the
//     type; an empty non-terminal too), Delegation (a DS question only: the
//     name is a zone cut without DS, so the zone below is unsigned), OptOut
//     (an opt-out span covers the name: a delegation below may be unsigned),
//     Excessive (NSEC3 iterations above kMaxNsec3Iterations: not worth
//     proving), or Failed.
//   ProveWildcard(set, qname, labels): a positive answer expanded from the
//     wildcard at the last `labels` labels of qname is backed by a proof
//     that no closer name exists (NoName, OptOut or Excessive), else Failed.
//
// NSEC records of a zone's parent side of a delegation (NS without SOA)
// prove nothing about names at or below it but the DS, and an apex NSEC
// (with SOA) proves nothing about the DS (RFC 6840 4.1, 4.4).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dns/dnspacket.h"

namespace pelmar {

// Iterations above this are taken as unsigned (as most resolvers do).
constexpr int kMaxNsec3Iterations = 150;

int CompareNames(const std::string& a, const std::string& b);
// A key whose byte order is the canonical order of names.
std::string CanonicalKey(const std::string& name);

bool HasType(const std::vector<uint8_t>& bitmap, uint16_t type);

struct TNsec {
  std::string Owner;
  std::string Next;
  std::vector<uint8_t> Bitmap;
};

struct TNsec3 {
  std::string Owner;
  std::string Zone;  // the owner without its hash label
  std::vector<uint8_t> Hash;
  uint8_t Flags = 0;
  uint16_t Iterations = 0;
  std::vector<uint8_t> Salt;
  std::vector<uint8_t> Next;
  std::vector<uint8_t> Bitmap;
  bool OptOut() const { return (Flags & 1) != 0; }
};

bool ParseNsec(const TRR& record, TNsec& out);
bool ParseNsec3(const TRR& record, TNsec3& out);
std::vector<uint8_t> Nsec3Hash(const std::string& name, const std::vector<uint8_t>& salt,
                               uint16_t iterations);

struct TDenialSet {
  std::vector<TNsec> Nsec;
  std::vector<TNsec3> Nsec3;
  bool Empty() const { return Nsec.empty() && Nsec3.empty(); }
};

enum class TProof { Failed, NoName, NoData, Delegation, OptOut, Excessive };

TProof Prove(const TDenialSet& set, const std::string& qname, uint16_t qtype);
TProof ProveWildcard(const TDenialSet& set, const std::string& qname, int labels);

// The name without its first label ("." stays ".").
std::string ParentName(const std::string& name);

}  // namespace pelmar
