// `pelmar alias ...`: the aliases of "aliases.conf", as the aliases dialog
// keeps them (name, ':', members separated by ','; '#' for a disabled
// entry). Other lines of the file stay as they are; removing an alias also
// removes the continuation lines of its entry.
#pragma once

#include <string>
#include <vector>

#include "app/admin.h"

namespace pelmar {

int AliasList(const TAdminContext& context, const std::vector<std::string>& operands);
int AliasAdd(const TAdminContext& context, const std::vector<std::string>& operands);
int AliasRemove(const TAdminContext& context, const std::vector<std::string>& operands);

}  // namespace pelmar
