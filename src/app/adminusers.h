// `pelmar user ...`: the local users of "user.conf", as the users dialog
// keeps them (name, TAB, password in its "==" form, '#' for a disabled
// user; mode 0600), with the password policy of "mail.conf". Other lines of
// the file stay as they are. Removing a user keeps its mailbox directory.
#pragma once

#include <string>
#include <vector>

#include "app/admin.h"

namespace pelmar {

int UserList(const TAdminContext& context, const std::vector<std::string>& operands);
int UserAdd(const TAdminContext& context, const std::vector<std::string>& operands);
int UserPasswd(const TAdminContext& context, const std::vector<std::string>& operands);
int UserDisable(const TAdminContext& context, const std::vector<std::string>& operands);
int UserEnable(const TAdminContext& context, const std::vector<std::string>& operands);
int UserRemove(const TAdminContext& context, const std::vector<std::string>& operands);

}  // namespace pelmar
