// Local users: reading "user.conf" and the password change of one user.
#include "mail/users.h"

#include <mutex>

#include "foundation/file.h"

namespace pelmar {

namespace {

// One password change at a time for the whole process: the read and the
// rewrite of one change must not interleave with another's.
std::mutex& PasswordLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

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
  std::lock_guard<std::mutex> guard(PasswordLock());
  std::vector<std::string> lines;
  {
    TFile file(path, TFile::kLargeBuffer, TFile::kRead, true);
    if (!file.Ok()) return false;
    std::string line;
    while (file.ReadLine(line)) lines.push_back(line);
  }
  TFile out(path, TFile::kLargeBuffer, TFile::kWrite, true);
  for (std::string& line : lines) {
    auto user = ParseUserLine(line);
    if (user && user->name == name) line = FormatUserLine(user->enabled, name, password);
    if (out.WriteText(line) != static_cast<int>(line.size())) return false;
  }
  return out.Close();
}

}  // namespace pelmar
