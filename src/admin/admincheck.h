// `pelmar check`: reads every settings file of the data directory with the
// server's own readers and prints what they report, one line each: a line a
// reader skipped or read otherwise than it is written as "file:line: text"
// (a file as a whole as "file: text"). mail.conf and dns.conf are checked
// key by key against the types and bounds of their tables; user.conf also
// against the password policy, aliases.conf against the users, Cron.conf
// for times of day that never come; the DNS server's local names (hosts,
// zones/, outside/) as the server reads them. A warning says when POP3 passwords may
// cross the network in clear although TLS is set up, and each mail filter or
// DNS list of mail.conf that does not answer (checkfilters.h). Exit status 1 when
// there was any problem. Reads only: a missing file is skipped, nothing is
// created or logged, so it is safe beside a running server.
#pragma once

#include <string>
#include <vector>

#include "admin/admin.h"

namespace pelmar {

int CheckSettings(const TAdminContext& context, const std::vector<std::string>& operands);

}  // namespace pelmar
