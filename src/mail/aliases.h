// Aliases of "aliases.conf": alias names that stand for lists of members
// (users, addresses, files to append to, programs, other aliases).
//
//   TAliases::ReadAliasesConf(thread, path): loads the file: entries of a
//     name, ':' and members separated by ',', continued on lines that begin
//     with a blank or TAB. Members that name no mailbox are dropped with a
//     log line, then aliases named as members are replaced by their members
//     (each alias at most once per alias, so circles end). An entry with a
//     line holding a control byte is refused with a log line naming file
//     and line; the rest of the file still applies. False when the
//     load ended early (too many aliases or members, an entry without ':'
//     or without name, or a failed expansion); what was loaded stays.
//   TAliases::FindAlias(name): the alias of that name ignoring case, or none.
//   TAliases::ShowAliases(thread): one level-2 log line per alias.
//   TOneAliases::AddMember(text): 1 added, 0 ignored (empty or present),
//     -1 full. Names of users and aliases are kept in upper case.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/lifetime.h"

namespace pelmar {

class TOneLog;

class TOneAliases {
 public:
  static constexpr int kMaxMembers = 999;

  explicit TOneAliases(std::string name);

  int AddMember(std::string_view text);
  void RemoveMember(int index);
  // Removes the member at `index` and adds `members` in order; false when
  // the alias became full.
  bool ReplaceMember(int index, const std::vector<std::string>& members);

  const std::string& Name() const { return name_; }
  const std::vector<std::string>& Members() const { return members_; }

 private:
  friend class TAliases;

  std::string name_;
  std::vector<std::string> members_;
  // One mark per alias of the table: already expanded into this alias.
  std::vector<bool> nested_;
};

class TAliases {
 public:
  static constexpr int kMaxAliases = 1000;
  static constexpr int kMaxEntry = 65533;

  // `hasBox(member)`: whether the engine finds a box for the member (a
  // user's mailbox, or the queue for an address outside the domains).
  TAliases(TLifetime* alive, TOneLog* log, std::function<bool(const std::string& member)> hasBox);

  bool ReadAliasesConf(unsigned thread, const std::string& path);
  const TOneAliases* FindAlias(std::string_view name) const;
  void ShowAliases(unsigned thread) const;

  int Count() const { return static_cast<int>(aliases_.size()); }
  const TOneAliases& At(int index) const { return *aliases_[index]; }

 private:
  bool ParseEntry(unsigned thread, const std::string& text);
  void DropNonUsers(unsigned thread);
  bool ExpandNested();
  void ListOverMax(unsigned thread);

  TLifetime* alive_;
  TOneLog* log_;
  std::function<bool(const std::string&)> hasBox_;
  std::vector<std::unique_ptr<TOneAliases>> aliases_;
};

}  // namespace pelmar
