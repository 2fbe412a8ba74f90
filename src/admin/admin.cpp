// The verb table and what the verbs share.
#include "admin/admin.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "admin/admincheck.h"
#include "admin/adminaliases.h"
#include "admin/admindkim.h"
#include "admin/adminlog.h"
#include "admin/adminblock.h"
#include "admin/adminqueue.h"
#include "admin/adminusers.h"
#include "foundation/cp932.h"

namespace pelmar {

namespace {

using TVerbRun = int (*)(const TAdminContext&, const std::vector<std::string>& operands);

// One row of the verb table. RunAdmin matches Noun and Action, holds the number of operands
// against the two bounds and calls Run; UsageOf builds the usage line from the three texts.
struct TVerb {
  const char* Noun;
  const char* Action;  // empty for a verb of one word
  const char* Operands;
  size_t MinOperands;
  size_t MaxOperands;  // kAny: no limit
  TVerbRun Run;
};

// The largest size_t, so the test for too many operands can't be true for such a verb.
constexpr size_t kAny = static_cast<size_t>(-1);

// The help text lists the verbs in this order. The bounds count the words after the verb and are
// checked before Run is called, so a verb with a minimum of 1 may use operands[0] without a test
// of its own; keep the two in step when a row changes. A row with an empty action matches its noun
// whatever follows, so a later row with the same noun would not be reached.
constexpr TVerb kVerbs[] = {
    {"user", "list", "", 0, 0, UserList},
    {"user", "add", "NAME", 1, 1, UserAdd},
    {"user", "passwd", "NAME", 1, 1, UserPasswd},
    {"user", "disable", "NAME", 1, 1, UserDisable},
    {"user", "enable", "NAME", 1, 1, UserEnable},
    {"user", "remove", "NAME", 1, 1, UserRemove},
    {"alias", "list", "", 0, 0, AliasList},
    {"alias", "add", "NAME MEMBER...", 2, kAny, AliasAdd},
    {"alias", "remove", "NAME", 1, 1, AliasRemove},
    {"queue", "list", "", 0, 0, QueueList},
    {"queue", "flush", "", 0, 0, QueueFlush},
    {"queue", "remove", "ID", 1, 1, QueueRemove},
    {"queue", "release", "ID", 1, 1, QueueRelease},
    {"dkim", "keygen", "DOMAIN [SELECTOR] [rsa|ed25519]", 1, 3, DkimKeygen},
    {"dkim", "show", "", 0, 0, DkimShow},
    {"block", "list", "", 0, 0, BlockList},
    {"block", "remove", "ADDRESS", 1, 1, BlockRemove},
    {"check", "", "[--dns [ADDRESS...]]", 0, kAny, CheckSettings},
    {"log", "", "[mail|dns] [-f]", 0, 1, ShowLog},
};

std::string UsageOf(const TVerb& verb) {
  std::string line = std::string("pelmar ") + verb.Noun;
  if (*verb.Action) line += std::string(" ") + verb.Action;
  if (*verb.Operands) line += std::string(" ") + verb.Operands;
  return line;
}

// Run by root on a data directory that belongs to another account (the
// service's), a verb acts as that account, so that the files it writes stay
// readable by the service.
bool BecomeOwner(const std::string& dataDir) {
  // Without root's rights there is no account to change to, so the verb runs as the caller.
  if (::geteuid() != 0) return true;
  struct stat info {};
  // A directory that can't be examined, or that root itself owns, leaves the account as it is and
  // counts as success.
  if (::stat(dataDir.c_str(), &info) != 0 || info.st_uid == 0) return true;
  // The order matters: supplementary groups and group go first, because after setuid the process
  // no longer has the right to change them. A failure at any step makes RunAdmin refuse the verb.
  return ::setgroups(0, nullptr) == 0 && ::setgid(info.st_gid) == 0 && ::setuid(info.st_uid) == 0;
}

}  // namespace

std::string AdminUsage() {
  std::string text;
  for (const TVerb& verb : kVerbs) text += "  " + UsageOf(verb) + "\n";
  return text;
}

int RunAdmin(const TAdminContext& context, const std::vector<std::string>& words) {
  const std::string noun = words.empty() ? "" : words[0];
  const std::string action = words.size() > 1 ? words[1] : "";
  // Tells the two messages at the end apart: a known noun with a wrong action, or a noun that is
  // in no row.
  bool known = false;
  for (const TVerb& verb : kVerbs) {
    if (noun != verb.Noun) continue;
    known = true;
    bool oneWord = *verb.Action == '\0';
    if (!oneWord && action != verb.Action) continue;
    // Skips the verb's own one or two words: "alias add staff sato mori" leaves three operands.
    // The start can't lie past the end, since a matched action means that there are at least two
    // words.
    std::vector<std::string> operands(words.begin() + (oneWord ? 1 : 2), words.end());
    if (operands.size() < verb.MinOperands || operands.size() > verb.MaxOperands) {
      std::fprintf(stderr, "pelmar: usage: %s\n", UsageOf(verb).c_str());
      return 2;
    }
    // The account changes only after the usage checks and before the verb touches a file. The
    // change lasts for the rest of the process.
    if (!BecomeOwner(context.DataDir))
      return Refuse("can't act as the owner of " + context.DataDir);
    return verb.Run(context, operands);
  }
  if (known)
    std::fprintf(stderr, "pelmar: unknown %s command '%s'; see pelmar --help\n", noun.c_str(),
                 action.c_str());
  else std::fprintf(stderr, "pelmar: unknown command '%s'; see pelmar --help\n", noun.c_str());
  return 2;
}

int Refuse(const std::string& text) {
  std::fprintf(stderr, "pelmar: %s\n", text.c_str());
  return 1;
}

std::optional<std::string> FileText(std::string_view utf8) { return Utf8ToCp932(utf8); }

std::string TerminalText(std::string_view cp932) {
  // Bytes that don't convert are shown as they are, so a listing doesn't lose an entry over one
  // bad name.
  auto utf8 = Cp932ToUtf8(cp932);
  return utf8 ? *utf8 : std::string(cp932);
}

std::optional<std::string> NameOperand(const std::string& typed) {
  auto text = FileText(typed);
  if (!text) Refuse("'" + typed + "' can't be written in Shift-JIS (CP932)");
  return text;
}

std::string NameRefusal(const char* kind, std::string_view name) {
  std::string shown = "'" + TerminalText(name) + "'";
  // Must stay ahead of the test of name[0], which needs a character to look at.
  if (name.empty()) return std::string("a ") + kind + " name can't be empty";
  if (name[0] == '#') return std::string("a ") + kind + " name can't begin with '#'";
  if (name == "." || name == "..") return shown + " can't be a " + kind + " name";
  for (char c : name) {
    // Where char is signed, the CP932 bytes from 0x80 up are negative and would pass for control
    // bytes without this cast.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F)
      return std::string("a ") + kind + " name can't hold a control byte";
    if (c == ' ') return std::string("a ") + kind + " name can't hold a blank";
    if (c == '/' || c == '@' || c == ':' || c == ',' || c == '"')
      return std::string("a ") + kind + " name can't hold '" + c + "'";
  }
  return {};
}

std::string TxtRecordLine(const std::string& owner, const std::string& text) {
  std::string line = owner + " IN TXT (";
  // A character string in a TXT record holds at most 255 bytes, so the text is cut every 250: 600
  // bytes become pieces of 250, 250 and 100. The parentheses let the record run over several
  // lines.
  for (size_t at = 0; at < text.size(); at += 250)
    line += (at == 0 ? " \"" : "\n    \"") + text.substr(at, 250) + "\"";
  return line + " )";
}

}  // namespace pelmar
