// The DKIM keys of the local domains: one PEM file per domain and selector,
// "dkim/<domain>/<selector>.pem" in the data directory, created with mode
// 0600 (a private key readable by others is refused and logged).
//
//   TDkimKeys::Load(dataDir, problems): every key file there; files that
//     can't be used add a problem text and are left out.
//   For(domain): the keys a message of the domain is signed with: the last
//     RSA and the last Ed25519 key by selector name (a dated selector made
//     later sorts later), RSA first; none for a domain without keys.
//   All(): every key, by domain and selector.
//   MakeKey(dataDir, domain, selector, type, error): a new key pair in its
//     file; null with `error` set when the names are unfit or the file
//     exists or can't be written.
//   KeyRecord(key): the TXT record to publish at
//     "<selector>._domainkey.<domain>".
//   ValidDkimName(text): letters, digits, "-", "_" and inner dots.
//   TOutgoingMessage::Load(lines, source): the header of the message made of
//     the stamped `lines` and the file `source` (read up to its end, at most
//     1 MiB) and the relaxed SHA-256 of its body; false when the file can't
//     be read or the header does not end.
//   SignMessage(keys, lines, source, now): the DKIM-Signature fields of the
//     message made of the stamped `lines` and the file `source`, one per
//     key of its From domain; empty without a key, without a From domain,
//     or when the file can't be read.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "mailauth/dkimsign.h"

namespace pelmar {

class TDkimKeys {
 public:
  static std::string Folder(const std::string& dataDir) { return dataDir + "dkim/"; }
  void Load(const std::string& dataDir, std::vector<std::string>& problems);
  std::vector<TDkimSigningKey> For(const std::string& domain) const;
  const std::vector<TDkimSigningKey>& All() const { return keys_; }
  bool Empty() const { return keys_.empty(); }

 private:
  std::vector<TDkimSigningKey> keys_;
};

std::unique_ptr<TDkimSigningKey> MakeKey(const std::string& dataDir, const std::string& domain,
                                         const std::string& selector, TDkimKeyType type,
                                         std::string& error);
std::string KeyRecord(const TDkimSigningKey& key);
bool ValidDkimName(const std::string& text);
struct TOutgoingMessage {
  std::string Text;  // the header and what was read of the body
  std::vector<TRawField> Fields;
  std::string BodyHash;
  bool Load(const std::string& lines, const std::string& source);
};

std::string SignMessage(const TDkimKeys& keys, const std::string& lines, const std::string& source,
                        std::time_t now);

}  // namespace pelmar
