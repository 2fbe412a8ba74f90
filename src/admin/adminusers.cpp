// The user verbs.
#include "admin/adminusers.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "admin/adminaliases.h"
#include "admin/passwordinput.h"
#include "foundation/conf.h"
#include "foundation/file.h"
#include "imapd/headerfile.h"
#include "mail/mailoption.h"
#include "mail/users.h"
#include "store/userfolders.h"

namespace pelmar {

namespace {

// The file name is appended as it is, so DataDir has to end in a slash.
std::string UserConf(const TAdminContext& context) { return context.DataDir + "user.conf"; }

// Every user line of the file, enabled or not; none for a missing file.
std::vector<TUserLine> UserLines(const std::string& path) {
  std::vector<TUserLine> users;
  std::error_code error;
  // A path that can't be examined also gives an empty list, since the error code form doesn't
  // throw. Callers can't tell it from a file without users.
  if (!std::filesystem::is_regular_file(path, error)) return users;
  TFile file(path, TFile::kSmallBuffer, TFile::kRead, true);
  std::string line;
  while (file.ReadLine(line)) {
    // Lines that don't parse as a user are skipped in this list only; the verbs that change the
    // file work on its raw lines and so keep them.
    if (auto user = ParseUserLine(line)) users.push_back(std::move(*user));
  }
  return users;
}

bool SameUser(const std::string& a, const std::string& b) {
  return ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool HasUser(const std::vector<TUserLine>& users, const std::string& name) {
  return std::any_of(users.begin(), users.end(),
                     [&](const TUserLine& user) { return SameUser(user.name, name); });
}

// A new password that the policy of mail.conf accepts, in its CP932 form.
bool NewPassword(const TAdminContext& context, const std::string& name, std::string& password) {
  std::string typed, error;
  // Each refusal on the way is printed here, so callers just return 1 when this fails. `password`
  // is set only at the end, after every check has passed.
  if (!ReadNewPassword(context.Stdin, "Password for " + TerminalText(name) + ": ", typed, error)) {
    Refuse(error);
    return false;
  }
  if (typed.empty()) return Refuse("a password can't be empty"), false;
  for (char c : typed) {
    // Without the cast a byte such as 0xE3 would be -29 where char is signed, and so fall below
    // 0x20. Every password with characters outside ASCII would then be refused as holding a
    // control byte.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return Refuse("a password can't hold a control byte"), false;
  }
  auto text = FileText(typed);
  if (!text) return Refuse("the password can't be written in Shift-JIS (CP932)"), false;
  TMailOption policy(context.DataDir);
  std::vector<std::string> ignored;
  ReadMailConf(policy, context.DataDir + "mail.conf", ignored);
  // The policy is asked about the converted text, not the typed one, because the converted form is
  // what the callers store.
  if (auto refusal = CheckPassword(policy, name, *text)) {
    Refuse(TerminalText(*refusal));
    return false;
  }
  password = *text;
  return true;
}

int CantWrite(const std::string& path) { return Refuse("can't write " + path); }

int NoSuchUser(const std::string& name) { return Refuse("no user '" + TerminalText(name) + "'"); }

// Turns every line of the user on or off; 0 also when it already was.
int SetEnabled(const TAdminContext& context, const std::string& typed, bool enabled) {
  auto fileName = NameOperand(typed);
  if (!fileName) return 1;
  const std::string& name = *fileName;
  // The two flags tell three outcomes apart: no line of that name, lines already in the wanted
  // state, and lines changed. Only in the last does `written` matter, so a user who is already
  // enabled is no write error.
  bool found = false, changed = false;
  bool written = RewriteLines(UserConf(context), true, [&](std::vector<std::string>& lines) {
    for (std::string& line : lines) {
      auto user = ParseUserLine(line);
      if (!user || !SameUser(user->name, name)) continue;
      found = true;
      if (user->enabled == enabled) continue;
      // The password goes back just as it was parsed, so turning a user off and on again doesn't
      // need it typed anew.
      line = FormatUserLine(enabled, user->name, user->password);
      changed = true;
    }
    return changed;
  });
  if (!found) return NoSuchUser(name);
  if (changed && !written) return CantWrite(UserConf(context));
  return 0;
}

}  // namespace

int UserList(const TAdminContext& context, const std::vector<std::string>&) {
  for (const TUserLine& user : UserLines(UserConf(context))) {
    std::printf("%s\t%s%s\n", TerminalText(user.name).c_str(),
                user.enabled ? "enabled" : "disabled",
                user.password == "no" ? ", no POP3 login" : "");
  }
  return 0;
}

int UserAdd(const TAdminContext& context, const std::vector<std::string>& operands) {
  auto fileName = NameOperand(operands[0]);
  if (!fileName) return 1;
  const std::string& name = *fileName;
  // Everything that can refuse the name comes before the password prompt, so nobody types a
  // password for a user who can't be added.
  std::string refusal = NameRefusal("user", name);
  if (!refusal.empty()) return Refuse(refusal);
  // Used twice: for the early look before the prompt, and again on the lines about to be
  // rewritten. Disabled users count too, so a name that is only turned off can't be added a second
  // time.
  auto exists = [&name](const std::vector<TUserLine>& users) { return HasUser(users, name); };
  std::string existsText = "user '" + TerminalText(name) + "' exists";
  if (exists(UserLines(UserConf(context)))) return Refuse(existsText);
  if (ShadowingAlias(context, name))
    return Refuse("'" + TerminalText(name) +
                  "' is an alias that would take all mail of the user; list the user among its "
                  "members first");
  std::string password;
  if (!NewPassword(context, name, password)) return 1;
  // Carries the reason out of the rewrite. It is tested before `written`, so that a name taken in
  // the meantime is reported as existing and not as a failed write.
  bool duplicate = false;
  bool written = RewriteLines(UserConf(context), true, [&](std::vector<std::string>& lines) {
    std::vector<TUserLine> users;
    for (const std::string& line : lines)
      if (auto user = ParseUserLine(line)) users.push_back(std::move(*user));
    // Another writer may have added the name since it was looked up.
    if ((duplicate = exists(users))) return false;
    // The lines carry their own line ends. If the file's last line lacks one, the new user would
    // be joined to it and both entries would be spoilt.
    if (!lines.empty() && !lines.back().empty() && lines.back().back() != '\n')
      lines.back() += '\n';
    lines.push_back(FormatUserLine(true, name, password));
    return true;
  });
  if (duplicate) return Refuse(existsText);
  return written ? 0 : CantWrite(UserConf(context));
}

int UserPasswd(const TAdminContext& context, const std::vector<std::string>& operands) {
  auto fileName = NameOperand(operands[0]);
  if (!fileName) return 1;
  const std::string& name = *fileName;
  // Looked up first, so that an unknown name is refused before a password is asked for.
  if (!HasUser(UserLines(UserConf(context)), name)) return NoSuchUser(name);
  std::string password;
  if (!NewPassword(context, name, password)) return 1;
  // The writer of the POP3 password change.
  return ChangeUserPassword(UserConf(context), name, password) ? 0 : CantWrite(UserConf(context));
}

int UserDisable(const TAdminContext& context, const std::vector<std::string>& operands) {
  return SetEnabled(context, operands[0], false);
}

int UserEnable(const TAdminContext& context, const std::vector<std::string>& operands) {
  return SetEnabled(context, operands[0], true);
}

// The folders beside INBOX, the subscriptions and INBOX's header cache go
// with the user; the mailbox directory and INBOX's messages stay.
bool RemoveFolders(const TAdminContext& context, const std::string& name) {
  TMailOption option(context.DataDir);
  std::vector<std::string> ignored;
  ReadMailConf(option, context.DataDir + "mail.conf", ignored);
  // Plain text joining again: MailDir has to end in a slash for the name to become a directory
  // below it.
  const std::filesystem::path box = option.MailDir + name;
  std::error_code error;
  // Nothing to remove is no error for remove_all or remove, so a user who never had folders,
  // subscriptions or a header cache passes all three steps. The first real error ends the work and
  // leaves the later items in place.
  std::filesystem::remove_all(box / TUserFolders::kDirName, error);
  if (error) return Refuse("can't remove the folders of " + TerminalText(name)), false;
  std::filesystem::remove(box / TUserFolders::kSubscriptions, error);
  if (error) return Refuse("can't remove the subscriptions of " + TerminalText(name)), false;
  std::filesystem::remove(box / kHeaderFileName, error);
  if (error) return Refuse("can't remove the header cache of " + TerminalText(name)), false;
  return true;
}

int UserRemove(const TAdminContext& context, const std::vector<std::string>& operands) {
  auto fileName = NameOperand(operands[0]);
  if (!fileName) return 1;
  // Holds the names as the file spells them, not as typed. With lines for "Bob" and "bob", `user
  // remove BOB` collects both, and the folders of each spelling are removed.
  std::vector<std::string> removed;
  bool written = RewriteLines(UserConf(context), true, [&](std::vector<std::string>& lines) {
    // The predicate also collects the names. That works because erase_if calls it exactly once for
    // each line.
    std::erase_if(lines, [&](const std::string& line) {
      auto user = ParseUserLine(line);
      bool match = user && SameUser(user->name, *fileName);
      if (match) removed.push_back(user->name);
      return match;
    });
    return !removed.empty();
  });
  if (removed.empty()) return NoSuchUser(*fileName);
  // The folders go only after user.conf has been written without the user; if the write fails, the
  // user remains with all folders intact.
  if (!written) return CantWrite(UserConf(context));
  for (const std::string& name : removed)
    if (!RemoveFolders(context, name)) return 1;
  return 0;
}

bool IsUser(const TAdminContext& context, const std::string& name) {
  return HasUser(UserLines(UserConf(context)), name);
}

}  // namespace pelmar
