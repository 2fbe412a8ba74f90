// The files of the ACME client in the data directory's folder "acme/"
// (0700): the account key "account.key" (0600), and each certificate with
// its key in a folder of its own under "live/", of which "current" (a
// symbolic link) names the one served. A new certificate is written and
// synced whole before the link is turned to it in one rename, so a crash
// leaves the old pair or the new one in place, never a certificate with
// another's key.
//
//   LoadAccountKey(options, type, error): the account key, made (of `type`)
//     and saved when there is none; none with `error` when it can't be read
//     or saved.
//   InstallCertificate(options, chain, key, error): writes the pair and
//     makes it the current one; the folders of all but the two newest pairs
//     go. False with `error` when a write failed (the current pair stays).
#pragma once

#include <memory>
#include <string>

#include "mail/mailoption.h"

namespace pelmar {

class TAcmeKey;

std::unique_ptr<TAcmeKey> LoadAccountKey(const TMailOption& options, TAcmeKeyType type,
                                         std::string& error);
bool InstallCertificate(const TMailOption& options, const std::string& chain,
                        const std::string& key, std::string& error);

}  // namespace pelmar
