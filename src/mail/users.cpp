// Local users: reading "user.conf" and the password change of one user.
#include "mail/users.h"

#include "foundation/file.h"

namespace pelmar {

std::vector<TUserLine> ReadUserConf(const std::string& path) {
  std::vector<TUserLine> users;
  TFile file(path, TFile::kLargeBuffer, TFile::kRead, true);
  std::string line;
  while (file.ReadLine(line)) {
    auto user = ParseUserLine(line);
    if (user && user->enabled) users.push_back(std::move(*user));
  }
  return users;
}

bool ChangeUserPassword(const std::string& path, const std::string& name,
                        const std::string& password) {
  return RewriteLines(path, true, [&](std::vector<std::string>& lines) {
    for (std::string& line : lines) {
      auto user = ParseUserLine(line);
      if (user && user->name == name) line = FormatUserLine(user->enabled, name, password);
    }
    return true;
  });
}

}  // namespace pelmar
