// `pelmar user ...`: the local users of "user.conf", as the users dialog
// keeps them (name, TAB, password in its "==" form, '#' for a disabled
// user; mode 0600), with the password policy of "mail.conf". Other lines of
// the file stay as they are. Removing a user keeps its mailbox directory.
// Names are compared without regard to case, as the mailboxes are found:
// a verb acts on every line of the name, each keeping its own spelling.
//
//   IsUser(context, name): whether "user.conf" has a user of that name,
//     enabled or not.
#pragma once

#include <string>
#include <vector>

#include "admin/admin.h"

namespace pelmar {

int UserList(const TAdminContext& context, const std::vector<std::string>& operands);
int UserAdd(const TAdminContext& context, const std::vector<std::string>& operands);
int UserPasswd(const TAdminContext& context, const std::vector<std::string>& operands);
int UserDisable(const TAdminContext& context, const std::vector<std::string>& operands);
int UserEnable(const TAdminContext& context, const std::vector<std::string>& operands);
int UserRemove(const TAdminContext& context, const std::vector<std::string>& operands);
bool IsUser(const TAdminContext& context, const std::string& name);

}  // namespace pelmar
