// `TUserFolders`: the folders of one user beside the INBOX (the user's box).
//
// Each folder is a box directory of its own in the same message/record
// layout, kept in the directory ".folders" inside the user's box, where
// the box's own listings (and POP3) don't look: one directory per folder,
// named by the folder's full UTF-8 name (levels separated by "/"), every
// byte kept except '%', '/', control bytes and a leading '.', which are
// written as '%' and two hex digits (so "Work/2024" is "Work%2F2024").
// The subscriptions are the lines of "IMAPSUBS" in the user's box.
//
//   Made(): the folder directory exists (the user has used IMAP before).
//   Names(): every folder but INBOX, sorted.
//   Find(name): the box of a folder ("INBOX" in any case is the user's
//     box), or null when there is none.
//   Create(name): the folder and any missing folder above it; Delete(name)
//     removes a folder and its messages (not INBOX, not the folders below
//     it); Rename(from, to) moves a folder with the folders below it.
//     Changes are synced before they return.
//   Subscribed() / Subscribe(name, on): the subscription list.
//   DiskName(name) / NameOf(diskName): the directory name of a folder and
//     back (none for a name this layout never writes).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/lifetime.h"
#include "store/mailbox.h"

namespace pelmar {

class TUserFolders {
 public:
  static constexpr const char* kDirName = ".folders";
  static constexpr const char* kSubscriptions = "IMAPSUBS";

  enum class TResult { kDone, kExists, kMissing, kFailed };

  TUserFolders(TOneBox& inbox, TLifetime* life, TOneLog* log, TStoreIo* io);

  bool Made() const;
  std::vector<std::string> Names() const;
  TOneBox* Find(std::string_view name);
  TResult Create(const std::string& name);
  TResult Delete(const std::string& name);
  TResult Rename(const std::string& from, const std::string& to);
  std::set<std::string> Subscribed() const;
  bool Subscribe(const std::string& name, bool on);

  static std::string DiskName(std::string_view name);
  static std::optional<std::string> NameOf(std::string_view diskName);
  static bool IsInbox(std::string_view name);

 private:
  std::string FolderDir(std::string_view name) const;
  bool Exists(std::string_view name) const;
  bool MakeOne(const std::string& name);
  bool WriteSubscriptions(const std::set<std::string>& names);

  TOneBox& inbox_;
  TStoreIo* io_;
  std::mutex lock_;  // guards boxes_, open_, serial_ and the directory changes
  TBoxList boxes_;
  std::map<std::string, TOneBox*, std::less<>> open_;
  unsigned serial_ = 0;
};

}  // namespace pelmar
