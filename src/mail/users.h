// Local users of "user.conf": one line per user, name, TAB and password
// (written as "==" and its Base64 form), '#' in front for a disabled user.
//
//   ReadUserConf(path, problems): the enabled users in file order, each
//     with its line number; a missing file gives none. Comments and disabled
//     users are skipped; so is a line without TAB, a problem that is not
//     logged. A user whose name or password holds a control byte, or whose
//     name is no folder name of its own ('/' in it, empty, "." or ".."), is
//     refused with a logged problem naming file and line. The form with a
//     list of texts gets only the logged ones.
//   ChangeUserPassword(path, name, password): rewrites every enabled or
//     disabled line of that name (in any letter case, as mailboxes are
//     found; each line keeps its own spelling) with the new password and leaves
//     every other line as it was, under the file's lock (so no other
//     writer, in this process or another, comes between its read and its
//     rewrite); the file is rewritten with mode 0600. False when the file
//     can't be locked, read or rewritten (it then stays as it was), and
//     for a password with a control byte (it could not be read back).
#pragma once

#include <string>
#include <vector>

#include "foundation/conf.h"

namespace pelmar {

std::vector<TUserLine> ReadUserConf(const std::string& path, std::vector<TConfProblem>& problems);
std::vector<TUserLine> ReadUserConf(const std::string& path, std::vector<std::string>& errors);
bool ChangeUserPassword(const std::string& path, const std::string& name,
                        const std::string& password);

}  // namespace pelmar
