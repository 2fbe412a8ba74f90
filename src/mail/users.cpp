// Local users: reading "user.conf" and the password change of one user.
#include "mail/users.h"

#include <strings.h>

#include "foundation/file.h"
#include "foundation/format.h"

namespace pelmar {

namespace {

// The name is the folder of the user's mailbox inside MailDir.
bool IsBoxName(const std::string& name) {
  // Joined to MailDir, an empty name or "." would be MailDir itself, ".." its parent, and a "/"
  // would lead into some other folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::vector<TUserLine> ReadUserConf(const std::string& path, std::vector<TConfProblem>& problems) {
  std::vector<TUserLine> users;
  TFile file(path, TFile::kLargeBuffer, TFile::kRead, true);
  std::string line;
  while (file.ReadLine(line)) {
    const int number = file.LineNumber();
    auto user = ParseUserLine(line);
    if (!user) {
      // The line is not shown: it may be a password.
      if (IsEntryLine(line))
        problems.push_back({path, number, "no TAB between name and password; the line is skipped"});
      continue;
    }
    // Comes before the checks below, so a disabled user's bad name or control character is not
    // reported.
    if (!user->enabled) continue;
    if (!user->clean) {
      problems.push_back({path, number, "holds a control character; the user is refused",
                          ControlCharacterError(path, number)});
      continue;
    }
    if (!IsBoxName(user->name)) {
      problems.push_back({path, number, "the name is no folder name; the user is refused",
                          Format("Bad Box Name [%s:%d]", path.c_str(), number)});
      continue;
    }
    user->line = number;
    // Names are not compared with those already read: one that stands twice gives two entries, in
    // file order.
    users.push_back(std::move(*user));
  }
  return users;
}

std::vector<TUserLine> ReadUserConf(const std::string& path, std::vector<std::string>& errors) {
  std::vector<TConfProblem> problems;
  std::vector<TUserLine> users = ReadUserConf(path, problems);
  for (std::string& text : LoggedTexts(problems)) errors.push_back(std::move(text));
  return users;
}

bool ChangeUserPassword(const std::string& path, const std::string& name,
                        const std::string& password) {
  // Refused before the file is touched: a line break in the password would split the user's entry
  // in two.
  if (HoldsControl(password)) return false;
  return RewriteLines(path, true, [&](std::vector<std::string>& lines) {
    for (std::string& line : lines) {
      auto user = ParseUserLine(line);
      // Case is ignored, and each matching line changes, a disabled one too; it keeps its enabled
      // state and its own spelling of the name. Lines that don't parse stay as they are.
      if (user && ::strcasecmp(user->name.c_str(), name.c_str()) == 0)
        line = FormatUserLine(user->enabled, user->name, password);
    }
    return true;
  });
}

}  // namespace pelmar
