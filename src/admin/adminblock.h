// `pelmar block ...`: the sources blocked for failed logins.
//
//   list: one line per block in force: the source (an address, or an IPv6
//     /64), the account when only that account is blocked from there, the
//     time left, and how many blocks the source has had.
//   remove ADDRESS: lifts every block of the address (or of its /64): its
//     own and its accounts'; the running server sees it within a second.
#pragma once

#include <string>
#include <vector>

#include "admin/admin.h"

namespace pelmar {

int BlockList(const TAdminContext& context, const std::vector<std::string>& operands);
int BlockRemove(const TAdminContext& context, const std::vector<std::string>& operands);

}  // namespace pelmar
