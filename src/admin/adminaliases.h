// `pelmar alias ...`: the aliases of "aliases.conf", as the aliases dialog
// keeps them (name, ':', members separated by ','; '#' for a disabled
// entry). Other lines of the file stay as they are; removing an alias also
// removes the continuation lines of its entry. Names are compared without
// regard to case, as delivery finds them. An alias named like a user takes
// all of that user's mail, so one is refused unless it lists the user among
// its members.
//
//   ShadowingAlias(context, user): whether an enabled alias of that name
//     exists that does not list the user (it would take the user's mail).
#pragma once

#include <string>
#include <vector>

#include "admin/admin.h"

namespace pelmar {

int AliasList(const TAdminContext& context, const std::vector<std::string>& operands);
int AliasAdd(const TAdminContext& context, const std::vector<std::string>& operands);
int AliasRemove(const TAdminContext& context, const std::vector<std::string>& operands);
bool ShadowingAlias(const TAdminContext& context, const std::string& user);

}  // namespace pelmar
