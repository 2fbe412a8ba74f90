// Local users: reading "user.conf" and the password change of one user.
#include "mail/users.h"

#include <strings.h>

#include "foundation/file.h"
#include "foundation/format.h"

namespace pelmar {

namespace {

// The name is the folder of the user's mailbox inside MailDir.
bool IsBoxName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::vector<TUserLine> ReadUserConf(const std::string& path, std::vector<std::string>& errors) {
  std::vector<TUserLine> users;
  TFile file(path, TFile::kLargeBuffer, TFile::kRead, true);
  std::string line;
  while (file.ReadLine(line)) {
    const int number = file.LineNumber();
    auto user = ParseUserLine(line);
    if (!user || !user->enabled) continue;
    if (!user->clean) {
      errors.push_back(ControlCharacterError(path, number));
      continue;
    }
    if (!IsBoxName(user->name)) {
      errors.push_back(Format("Bad Box Name [%s:%d]", path.c_str(), number));
      continue;
    }
    users.push_back(std::move(*user));
  }
  return users;
}

bool ChangeUserPassword(const std::string& path, const std::string& name,
                        const std::string& password) {
  if (HoldsControl(password)) return false;
  return RewriteLines(path, true, [&](std::vector<std::string>& lines) {
    for (std::string& line : lines) {
      auto user = ParseUserLine(line);
      if (user && ::strcasecmp(user->name.c_str(), name.c_str()) == 0)
        line = FormatUserLine(user->enabled, user->name, password);
    }
    return true;
  });
}

}  // namespace pelmar
