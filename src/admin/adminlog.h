// `pelmar log [mail|dns] [-f]`: the log of the mail services (the default)
// or of the DNS service, as a terminal shows it. The files are CP932 with
// CR LF line ends; each line is shown in UTF-8 (a byte that begins no
// CP932 character as "\xHH").
//
//   Without -f: the whole file of today (the file type of the settings
//     names it), then the verb ends; status 1 when there is none.
//   With -f: its last kTailLines lines, then every line written after them,
//     until the verb is interrupted; when the file type starts a new file
//     (a new day or month) or the file is replaced or cut, it goes on with
//     the new one. It waits for a file that does not exist yet.
#pragma once

#include <string>
#include <vector>

#include "admin/admin.h"

namespace pelmar {

inline constexpr int kTailLines = 10;

int ShowLog(const TAdminContext& context, const std::vector<std::string>& operands);

}  // namespace pelmar
