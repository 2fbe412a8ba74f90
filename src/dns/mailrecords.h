// The records that make the mail server findable in the office: its own
// name with the machine's addresses, the MX of each mail domain, and the
// SRV records mail clients configure themselves from (RFC 6186, with
// _submissions of RFC 8314).
//
//   MailRecords(names, addresses, whole, typed): `whole` gets the records
//     whose names are the server's alone (its host name, the SRV names),
//     `typed` the MX records, which leave a domain's other types to its
//     own servers. A service whose port is 0 is published with the target
//     "." (not offered); services over TLS come first.
#pragma once

#include <string>
#include <vector>

#include "dns/zonefile.h"
#include "net/address.h"

namespace pelmar {

struct TMailNames {
  std::string Host;                  // the server's name
  std::vector<std::string> Domains;  // mail domains; none: the host name's parent
  int SubmissionPort = 0;
  int SubmissionsPort = 0;
  int ImapPort = 0;
  int ImapsPort = 0;
  int Pop3Port = 0;
  int Pop3sPort = 0;
};

constexpr int32_t kMailRecordTtl = 300;

void MailRecords(const TMailNames& names, const std::vector<TAddress>& addresses,
                 std::vector<TZoneRecord>& whole, std::vector<TZoneRecord>& typed);

}  // namespace pelmar
