// ARC, the Authenticated Received Chain: each host that passes a message on
// (a forwarding alias here) adds a numbered set of three fields: its
// Authentication-Results as it found them (ARC-Authentication-Results),
// a signature over the message (ARC-Message-Signature, DKIM's form), and a
// seal over all sets so far (ARC-Seal, with cv= its verdict on the chain it
// received), so that the next receiver can trust results made before the
// forwarding broke SPF or DKIM.
//
//   ValidateArcChain(fields, latest, dns): the verdict on the chain a
//     message came with: none without ARC fields; fail when the sets are
//     not 1..N with one field of each kind, a seal's cv= is wrong for its
//     place (none for the first, pass after) or says fail, the latest
//     message signature (`latest`, from TDkimVerifier) is no pass, or a
//     seal does not verify; pass otherwise.
//   SealMessage(keys, domain, servId, lines, source, now): the three fields
//     of this host's set for the message made of the stamped `lines` and
//     the file `source`, signed with the RSA key of `domain`: its
//     ARC-Authentication-Results is the value of the message's topmost
//     Authentication-Results field of `servId`, and cv= the arc= result
//     that field holds (none without earlier sets). Empty without an RSA key
//     of the domain, when the chain already failed before this host, at the
//     last instance, or when the message can't be read.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "mailauth/authdns.h"
#include "mailauth/dkimkeys.h"
#include "mailauth/dkimverify.h"

namespace pelmar {

enum class TArcStatus { kNone, kPass, kFail };
const char* ArcStatusName(TArcStatus status);

TArcStatus ValidateArcChain(const std::vector<TRawField>& fields, const TDkimResult* latest,
                            TAuthDns& dns);
std::string SealMessage(const TDkimKeys& keys, const std::string& domain, const std::string& servId,
                        const std::string& lines, const std::string& source, std::time_t now);

}  // namespace pelmar
