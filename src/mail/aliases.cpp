// Aliases: loading "aliases.conf", member rules and nested expansion.
#include "mail/aliases.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "foundation/conf.h"
#include "foundation/cp932.h"
#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/lifetime.h"
#include "foundation/log.h"

namespace pelmar {

namespace {

// Builds the alias table from the configuration file and answers lookups in it. Lines are joined
// into entries, each entry is parsed into an alias with its members, and members without a box are
// dropped; once the whole file is in, members that name aliases are replaced by what those aliases
// hold. Names are stored in upper case, so the steps after parsing can compare them exactly. A
// member that names an alias is put to hasBox_ like any other, so it must be accepted there to be
// expanded later.
const TSjisText kNotUser(
    "ALIASES ERROR aliases.conf で指定された %s は、ユーザではありません。(%sは無効です)");

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Without a blank, find_first_of returns npos and substr takes the whole text.
std::string CutAtBlank(std::string_view text) {
  return std::string(text.substr(0, text.find_first_of(" \t")));
}

void ToUpper(std::string& text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

// Files ('/') and programs ('|') are kept as written and never name a box.
bool IsPathOrProgram(std::string_view member) {
  return !member.empty() && (member[0] == '/' || member[0] == '|');
}

}  // namespace

TOneAliases::TOneAliases(std::string name) : name_(std::move(name)) {}

int TOneAliases::AddMember(std::string_view text) {
  if (text.empty()) return 0;
  // Fullness is tested before duplicates, so a full list answers -1 even for a member it already
  // has.
  if (static_cast<int>(members_.size()) >= kMaxMembers) return -1;
  std::string member(text);
  // Addresses and paths keep their case, so two spellings of one address count as different
  // members.
  if (!IsPathOrProgram(member) && member.find('@') == std::string::npos) ToUpper(member);
  if (std::find(members_.begin(), members_.end(), member) != members_.end()) return 0;
  members_.push_back(std::move(member));
  return 1;
}

void TOneAliases::RemoveMember(int index) { members_.erase(members_.begin() + index); }

bool TOneAliases::ReplaceMember(int index, const std::vector<std::string>& members) {
  // Removing first frees a place for the new members. They go to the end, not to `index`:
  // replacing A in [A, X] by [P, X] gives [X, P], the second X being ignored as present.
  RemoveMember(index);
  for (const std::string& member : members)
    if (AddMember(member) < 0) return false;
  return true;
}

TAliases::TAliases(TLifetime* alive, TOneLog* log, std::function<bool(const std::string&)> hasBox)
    : alive_(alive), log_(log), hasBox_(std::move(hasBox)) {}

bool TAliases::ReadAliasesConf(unsigned thread, const std::string& path) {
  TFile file(path, TFile::kLargeBuffer, TFile::kRead);
  std::string line;
  std::string entry;
  bool collecting = false;
  bool refused = false;  // the entry being collected holds a control byte
  while (file.ReadLine(line)) {
    // Skipped before anything else, so a comment line between continued lines doesn't end the
    // entry.
    if (!line.empty() && line[0] == '#') continue;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    bool continuation = !line.empty() && IsBlank(line[0]);
    // An entry is complete only when a line that doesn't continue it arrives, so the last one is
    // parsed after the loop. An empty line ends an entry too.
    if (collecting && !continuation) {
      if (!refused && !ParseEntry(thread, entry)) return false;
      entry.clear();
      refused = false;
    }
    collecting = true;
    if (HoldsControl(line)) {
      // The whole entry goes: a file member cut at a NUL would name another
      // file, and a member without its line would leave the rest misread.
      log_->Write(TOneLog::kError, thread,
                  "ALIASES ERROR " + ControlCharacterError(path, file.LineNumber()));
      refused = true;
      continue;
    }
    // A line break between members separates them as a ',' would, so a
    // continuation line never glues its first member onto the last one.
    if (continuation && !entry.empty()) line.insert(line.begin(), ',');
    // The inserted ',' counts towards the limit. Reading stops here, and what was collected before
    // this line is still parsed below.
    if (entry.size() + line.size() > static_cast<size_t>(kMaxEntry)) {
      log_->Write(TOneLog::kError, thread, Format("ALIASES ERROR Too long [%s]", line.c_str()));
      break;
    }
    entry += line;
  }
  if (!refused && !ParseEntry(thread, entry)) return false;
  // Expansion waits for the whole file, so an alias may name one defined further down.
  return ExpandNested();
}

void TAliases::ListOverMax(unsigned thread) {
  log_->Write(TOneLog::kError, thread,
              Format("ALIASES ERROR List(%d) Over Max=%d", kMaxAliases, Count()));
}

bool TAliases::ParseEntry(unsigned thread, const std::string& text) {
  if (text.empty() || text[0] == '#') return true;
  // Tested before the name is looked up, so with a full table even an entry for an existing alias
  // ends the load.
  if (Count() >= kMaxAliases) {
    ListOverMax(thread);
    return false;
  }
  size_t colon = text.find(':');
  if (colon == std::string::npos) {
    log_->Write(TOneLog::kError, thread, Format("ALIASES ERROR Not found : [%s]", text.c_str()));
    return false;
  }
  std::string name = CutAtBlank(std::string_view(text).substr(0, colon));
  // Also the case for text that begins with a blank, as the name is cut at the first one.
  if (name.empty()) {
    log_->Write(TOneLog::kError, thread, Format("ALIASES ERROR Syntax error : [%s]", name.c_str()));
    return false;
  }
  ToUpper(name);
  // A name that occurs again adds its members to the alias already there.
  auto found = std::find_if(aliases_.begin(), aliases_.end(),
                            [&](const auto& alias) { return alias->name_ == name; });
  TOneAliases* alias;
  if (found != aliases_.end()) {
    alias = found->get();
  } else {
    aliases_.push_back(std::make_unique<TOneAliases>(name));
    alias = aliases_.back().get();
  }
  size_t pos = colon + 1;
  while (alive_->Alive()) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    size_t comma = text.find(',', pos);
    size_t end = comma == std::string::npos ? text.size() : comma;
    // An empty piece, as between the two commas of "bob,, carol", is ignored by AddMember.
    if (alias->AddMember(CutAtBlank(std::string_view(text).substr(pos, end - pos))) < 0) {
      ListOverMax(thread);
      return false;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  DropNonUsers(thread);
  return true;
}

void TAliases::DropNonUsers(unsigned thread) {
  for (auto& alias : aliases_) {
    auto& members = alias->members_;
    // The index moves on only past a member that is kept, as erasing brings the next one to the
    // same place.
    for (size_t j = 0; j < members.size();) {
      const std::string& member = members[j];
      if (IsPathOrProgram(member) || hasBox_(member)) {
        ++j;
        continue;
      }
      // Logged before the erase, since `member` refers to the element about to go.
      log_->Write(TOneLog::kError, thread,
                  Format(kNotUser.c_str(), member.c_str(), member.c_str()));
      members.erase(members.begin() + static_cast<long>(j));
    }
  }
}

bool TAliases::ExpandNested() {
  // The marks are indexed like aliases_, so the table must not change while they are in use.
  for (auto& alias : aliases_) alias->nested_.assign(aliases_.size(), false);
  bool changed = true;
  // Another pass is needed because a replacement moves a different member to place j, which has by
  // then been compared with only some of the aliases. Each replacement sets a mark that is never
  // cleared here, so the passes end.
  while (changed) {
    changed = false;
    for (size_t a = 0; a < aliases_.size(); ++a) {
      TOneAliases& alias = *aliases_[a];
      // An alias counts as expanded into itself, so its own name stays as a plain member. With A:
      // B, x and B: A, y, alias A becomes x, A, y and the circle stops there.
      alias.nested_[a] = true;
      for (size_t j = 0; j < alias.members_.size(); ++j) {
        // The size is tested again because a replacement by an empty list may leave no member at
        // j.
        for (size_t b = 0; b < aliases_.size() && j < alias.members_.size(); ++b) {
          if (alias.nested_[b] || alias.members_[j] != aliases_[b]->name_) continue;
          alias.nested_[b] = true;
          std::vector<std::string> members = aliases_[b]->members_;
          if (!alias.ReplaceMember(static_cast<int>(j), members)) return false;
          changed = true;
        }
      }
    }
  }
  return true;
}

const TOneAliases* TAliases::FindAlias(std::string_view name) const {
  for (const auto& alias : aliases_) {
    // Equal lengths are required first, or a name would also match a longer alias it begins. The
    // result still belongs to the table.
    if (alias->name_.size() == name.size() &&
        ::strncasecmp(alias->name_.data(), name.data(), name.size()) == 0)
      return alias.get();
  }
  return nullptr;
}

void TAliases::ShowAliases(unsigned thread) const {
  for (const auto& alias : aliases_) {
    // A line reads "STAFF: BOB,CAROL,", with a comma after the last member too.
    std::string line = alias->name_ + ": ";
    for (const std::string& member : alias->members_) line += member + ",";
    log_->Write(TOneLog::kNormal, thread, line);
  }
}

}  // namespace pelmar
