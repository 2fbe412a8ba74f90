// `pelmar dkim ...`: the DKIM keys the server signs outgoing mail with.
//
//   keygen DOMAIN [SELECTOR] [rsa|ed25519]: a new key pair (RSA of 2048
//     bits unless ed25519 is named) in dkim/DOMAIN/SELECTOR.pem, mode 0600;
//     prints the TXT record to publish. The selector defaults to the year
//     and month ("202601", "202601e" for Ed25519). Refused when that file
//     exists. The server uses the key from its next start.
//   show: the record of every key, one zone-file line each.
//   DkimRecordLine(key): that line of one key.
#pragma once

#include <string>
#include <vector>

#include "admin/admin.h"

namespace pelmar {

struct TDkimSigningKey;

std::string DkimRecordLine(const TDkimSigningKey& key);
int DkimKeygen(const TAdminContext& context, const std::vector<std::string>& operands);
int DkimShow(const TAdminContext& context, const std::vector<std::string>& operands);

}  // namespace pelmar
