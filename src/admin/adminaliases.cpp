// The alias verbs.
#include "admin/adminaliases.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "admin/adminusers.h"
#include "foundation/conf.h"
#include "foundation/file.h"
#include "mail/aliases.h"

namespace pelmar {

namespace {

// Lists, adds and removes the entries of aliases.conf, and finds out whether an alias would take a
// user's mail. AliasList and ShadowingAlias read the file line by line; AliasAdd and AliasRemove
// edit its lines in a callback given to RewriteLines, which returns false when there is nothing to
// change. Each callback also sets a flag in the calling function. That flag is looked at before
// the result of the write, so that a duplicate or a missing alias is not reported as a failed
// write.
std::string AliasesConf(const TAdminContext& context) { return context.DataDir + "aliases.conf"; }

// The engine takes the name up to its first blank, in upper case.
bool SameAlias(const std::string& stored, const std::string& name) {
  std::string word = stored.substr(0, stored.find_first_of(" \t"));
  return ::strcasecmp(word.c_str(), name.c_str()) == 0;
}

// Continuation lines of an entry begin with a blank or TAB.
bool IsContinuation(const std::string& line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// The members of an entry's text (its lines joined by ','), as the engine
// takes them: up to the first blank or TAB of each.
std::vector<std::string> Members(std::string_view text) {
  std::vector<std::string> out;
  // Each round takes the text up to the next comma or the end, and the last one sets from past the
  // end, which stops the loop. Empty pieces are dropped: "a, b c,,d" gives a, b and d.
  for (size_t from = 0; from <= text.size();) {
    size_t comma = std::min(text.find(',', from), text.size());
    std::string_view member = text.substr(from, comma - from);
    // For a piece of blanks alone the search gives npos; the min turns that into the whole length,
    // as remove_prefix must not go past the end.
    member.remove_prefix(std::min(member.find_first_not_of(" \t"), member.size()));
    member = member.substr(0, member.find_first_of(" \t"));
    if (!member.empty()) out.emplace_back(member);
    from = comma + 1;
  }
  return out;
}

bool Lists(const std::vector<std::string>& members, const std::string& user) {
  return std::any_of(members.begin(), members.end(), [&](const std::string& member) {
    return ::strcasecmp(member.c_str(), user.c_str()) == 0;
  });
}

std::string ShadowRefusal(const std::string& name) {
  return "'" + TerminalText(name) +
         "' is a user: an alias of that name would take all of its mail; list the user among "
         "the members to keep it";
}

// A comma or blank within a member would end it early when Members reads the entry back, so both
// are refused here. TAB falls under the control bytes.
std::string MemberRefusal(std::string_view member) {
  if (member.empty()) return "a member can't be empty";
  for (char c : member) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "a member can't hold a control byte";
    if (c == ' ') return "a member can't hold a blank";
    if (c == ',') return "a member can't hold ','";
  }
  return {};
}

}  // namespace

int AliasList(const TAdminContext& context, const std::vector<std::string>&) {
  std::error_code error;
  // No file means no aliases, which is an empty list and not a failure.
  if (!std::filesystem::is_regular_file(AliasesConf(context), error)) return 0;
  TFile file(AliasesConf(context), TFile::kSmallBuffer, TFile::kRead);
  std::string line;
  while (file.ReadLine(line)) {
    auto entry = ParseNameValueLine(line);
    if (!entry || IsContinuation(line)) continue;
    std::printf("%s: %s%s\n", TerminalText(entry->name).c_str(), TerminalText(entry->value).c_str(),
                entry->enabled ? "" : "  (disabled)");
  }
  return 0;
}

bool ShadowingAlias(const TAdminContext& context, const std::string& user) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(AliasesConf(context), error)) return false;
  TFile file(AliasesConf(context), TFile::kSmallBuffer, TFile::kRead);
  std::string line, entry;
  bool inEntry = false, shadows = false;
  // Judges the entry gathered so far and resets the state for the next one. It can run with no
  // entry open, and then changes nothing in the result. One matching entry without the user is
  // enough to set shadows, and later entries don't clear it.
  auto endEntry = [&] {
    if (inEntry && !Lists(Members(entry), user)) shadows = true;
    inEntry = false;
    entry.clear();
  };
  while (file.ReadLine(line)) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (IsContinuation(line)) {
      // Joined with a comma, the members on further lines come out like those on the first: "sato"
      // followed by the line " mori" gives "sato, mori". Continuation lines of entries that don't
      // matter here are skipped, as inEntry is false for them.
      if (inEntry) entry += "," + line;
      continue;
    }
    endEntry();
    auto parsed = ParseNameValueLine(line);
    if (!parsed || !parsed->enabled || !SameAlias(parsed->name, user)) continue;
    inEntry = true;
    entry = parsed->value;
  }
  // The last entry has no line after it to close it, so it is judged here.
  endEntry();
  return shadows;
}

int AliasAdd(const TAdminContext& context, const std::vector<std::string>& operands) {
  auto name = NameOperand(operands[0]);
  if (!name) return 1;
  std::string refusal = NameRefusal("alias", *name);
  if (!refusal.empty()) return Refuse(refusal);
  if (operands.size() - 1 > static_cast<size_t>(TOneAliases::kMaxMembers))
    return Refuse("an alias holds at most " + std::to_string(TOneAliases::kMaxMembers) +
                  " members");
  std::string members;
  for (size_t i = 1; i < operands.size(); ++i) {
    auto member = NameOperand(operands[i]);
    if (!member) return 1;
    refusal = MemberRefusal(*member);
    if (!refusal.empty()) return Refuse(refusal + ": '" + operands[i] + "'");
    if (!members.empty()) members += ',';
    members += *member;
  }
  // An alias with a user's name passes only if the user is among its members; "sato" with members
  // "sato,mori" is accepted when sato is a user.
  if (IsUser(context, *name) && !Lists(Members(members), *name))
    return Refuse(ShadowRefusal(*name));
  std::string line = FormatNameValueLine(true, *name, members);
  // The limit is held against the whole formatted line, name included, not just the members.
  if (line.size() > static_cast<size_t>(TAliases::kMaxEntry))
    return Refuse("the members are too long for one entry");
  bool duplicate = false;
  bool written = RewriteLines(AliasesConf(context), false, [&](std::vector<std::string>& lines) {
    for (const std::string& existing : lines) {
      auto entry = ParseNameValueLine(existing);
      // The enabled flag is not looked at, so a disabled alias of the same name also counts as
      // existing.
      if (entry && !IsContinuation(existing) && SameAlias(entry->name, *name)) duplicate = true;
    }
    if (duplicate) return false;
    // If the last line of the file lacks its line end, the new entry would otherwise be joined to
    // it.
    if (!lines.empty() && !lines.back().empty() && lines.back().back() != '\n')
      lines.back() += '\n';
    lines.push_back(line);
    return true;
  });
  if (duplicate) return Refuse("alias '" + operands[0] + "' exists");
  return written ? 0 : Refuse("can't write " + AliasesConf(context));
}

int AliasRemove(const TAdminContext& context, const std::vector<std::string>& operands) {
  auto name = NameOperand(operands[0]);
  if (!name) return 1;
  bool found = false;
  bool written = RewriteLines(AliasesConf(context), false, [&](std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    bool inRemoved = false;
    for (std::string& line : lines) {
      // inRemoved stays set across these lines, so all continuation lines of a removed entry go
      // with it.
      if (inRemoved && IsContinuation(line)) continue;
      auto entry = IsContinuation(line) ? std::nullopt : ParseNameValueLine(line);
      // Worked out anew at each line that starts an entry, so if the name occurs several times,
      // every such entry is removed.
      inRemoved = entry && SameAlias(entry->name, *name);
      found = found || inRemoved;
      // The lines are moved out one by one, so the kept ones have to be put back below even when
      // no alias was found.
      if (!inRemoved) kept.push_back(std::move(line));
    }
    lines = std::move(kept);
    return found;
  });
  if (!found) return Refuse("no alias '" + operands[0] + "'");
  return written ? 0 : Refuse("can't write " + AliasesConf(context));
}

}  // namespace pelmar
