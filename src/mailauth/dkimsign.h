// DKIM signing of outgoing mail: rsa-sha256 or ed25519-sha256, relaxed
// canonicalisation of header and body.
//
//   TDkimBodyHash: the SHA-256 of the relaxed body, fed in pieces.
//   DkimSignatureField(fields, bodyHash, key, now): the whole
//     "DKIM-Signature:" field (folded, with its CR LF) over the fields of
//     kSignedFields the header holds, each instance, and From once more than
//     it occurs, so that no From can be added later; empty when the key
//     could not sign. With `arcInstance` the ARC-Message-Signature of that
//     instance instead (i= in place of v=).
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mailauth/dkimcanon.h"
#include "mailauth/dkimcrypto.h"
#include "mailauth/headerfields.h"

namespace pelmar {

struct TDkimSigningKey {
  std::string Domain;
  std::string Selector;
  std::shared_ptr<const TDkimPrivateKey> Key;
};

class TDkimBodyHash {
 public:
  TDkimBodyHash();
  void Feed(std::string_view piece) { canon_.Feed(piece); }
  // The digest; call once, after the whole body.
  std::string Finish();

 private:
  THash hash_;
  TBodyCanon canon_;
};

extern const std::vector<std::string> kSignedFields;

std::string DkimSignatureField(const std::vector<TRawField>& fields, std::string_view bodyHash,
                               const TDkimSigningKey& key, std::time_t now, int arcInstance = 0);

}  // namespace pelmar
