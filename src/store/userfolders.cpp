// The folders of a user: see userfolders.h.
#include "store/userfolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "foundation/lifetime.h"
#include "store/storefd.h"
#include "store/storefile.h"
#include "store/storeio.h"

namespace pelmar {

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return names;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace

TUserFolders::TUserFolders(TOneBox& inbox, TLifetime* life, TOneLog* log, TStoreIo* io)
    : inbox_(inbox), io_(io), boxes_(life, log, io) {}

bool TUserFolders::IsInbox(std::string_view name) {
  return name.size() == 5 && strncasecmp(name.data(), "INBOX", 5) == 0;
}

std::string TUserFolders::DiskName(std::string_view name) {
  std::string disk;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '%' || c == '/' || (i == 0 && c == '.')) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      disk += hex;
    } else {
      disk += static_cast<char>(c);
    }
  }
  return disk;
}

std::optional<std::string> TUserFolders::NameOf(std::string_view disk) {
  std::string name;
  for (size_t i = 0; i < disk.size(); ++i) {
    if (disk[i] != '%') {
      name += disk[i];
      continue;
    }
    if (i + 2 >= disk.size()) return std::nullopt;
    unsigned value = 0;
    if (std::sscanf(std::string(disk.substr(i + 1, 2)).c_str(), "%2X", &value) != 1)
      return std::nullopt;
    name += static_cast<char>(value);
    i += 2;
  }
  if (name.empty() || DiskName(name) != disk) return std::nullopt;
  return name;
}

std::string TUserFolders::FolderDir(std::string_view name) const {
  return inbox_.Dir() + kDirName + "/" + DiskName(name) + "/";
}

bool TUserFolders::Made() const { return IsDirectory(inbox_.Dir() + kDirName); }

bool TUserFolders::Exists(std::string_view name) const { return IsDirectory(FolderDir(name)); }

std::vector<std::string> TUserFolders::Names() const {
  std::vector<std::string> names;
  for (const std::string& entry : Entries(inbox_.Dir() + kDirName)) {
    std::optional<std::string> name = NameOf(entry);
    if (name && !IsInbox(*name) && IsDirectory(inbox_.Dir() + kDirName + "/" + entry))
      names.push_back(*name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TOneBox* TUserFolders::Find(std::string_view name) {
  if (IsInbox(name)) return &inbox_;
  std::lock_guard guard(lock_);
  if (!Exists(name)) {
    if (auto open = open_.find(name); open != open_.end()) open_.erase(open);
    return nullptr;
  }
  if (auto open = open_.find(name); open != open_.end()) return open->second;
  // Each folder made gets a box of its own: one deleted and made again
  // starts afresh.
  TOneBox* box = boxes_.AddBox(std::string(name) + "#" + std::to_string(++serial_), "",
                               TBoxKind::kUser, FolderDir(name));
  box->RecoverAtFirstScan(0);
  open_.emplace(std::string(name), box);
  return box;
}

bool TUserFolders::MakeOne(const std::string& name) {
  const std::string dir = FolderDir(name);
  if (IsDirectory(dir)) return true;
  return io_->MakeDirs(dir) && io_->SyncDir(inbox_.Dir() + kDirName);
}

TUserFolders::TResult TUserFolders::Create(const std::string& name) {
  if (IsInbox(name)) return TResult::kExists;
  std::lock_guard guard(lock_);
  if (Exists(name)) return TResult::kExists;
  if (!io_->MakeDirs(inbox_.Dir() + kDirName) || !io_->SyncDir(inbox_.Dir()))
    return TResult::kFailed;
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
    if (!IsInbox(name.substr(0, slash)) && !MakeOne(name.substr(0, slash))) return TResult::kFailed;
  return MakeOne(name) ? TResult::kDone : TResult::kFailed;
}

TUserFolders::TResult TUserFolders::Delete(const std::string& name) {
  if (IsInbox(name)) return TResult::kFailed;
  std::lock_guard guard(lock_);
  if (!Exists(name)) return TResult::kMissing;
  const std::string dir = FolderDir(name);
  bool ok = true;
  // A second round for a file written meanwhile (a session's header cache).
  for (int round = 0; round < 2; ++round) {
    for (const std::string& entry : Entries(dir)) ok = io_->Unlink(dir + entry) == 0 && ok;
    if (!ok || ::rmdir(dir.c_str()) == 0 || errno != ENOTEMPTY) break;
  }
  ok = ok && !Exists(name) && io_->SyncDir(inbox_.Dir() + kDirName);
  open_.erase(name);
  return ok ? TResult::kDone : TResult::kFailed;
}

TUserFolders::TResult TUserFolders::Rename(const std::string& from, const std::string& to) {
  std::lock_guard guard(lock_);
  if (!Exists(from)) return TResult::kMissing;
  if (IsInbox(to) || Exists(to)) return TResult::kExists;
  const std::string prefix = from + "/";
  std::vector<std::pair<std::string, std::string>> moves{{from, to}};
  for (const std::string& name : Names())
    if (name.starts_with(prefix)) moves.emplace_back(name, to + "/" + name.substr(prefix.size()));
  for (size_t slash = to.find('/'); slash != std::string::npos; slash = to.find('/', slash + 1))
    if (!IsInbox(to.substr(0, slash)) && !MakeOne(to.substr(0, slash))) return TResult::kFailed;
  bool ok = true;
  for (const auto& [old, now] : moves) {
    std::string a = FolderDir(old), b = FolderDir(now);
    a.pop_back();
    b.pop_back();
    ok = io_->Rename(a, b) == 0 && ok;
    open_.erase(old);
  }
  ok = io_->SyncDir(inbox_.Dir() + kDirName) && ok;
  return ok ? TResult::kDone : TResult::kFailed;
}

std::set<std::string> TUserFolders::Subscribed() const {
  std::set<std::string> names;
  std::string text;
  if (!ReadWholeFile(inbox_.Dir() + kSubscriptions, text)) return names;
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos) break;
    if (lf > at) names.insert(text.substr(at, lf - at));
    at = lf + 1;
  }
  return names;
}

bool TUserFolders::WriteSubscriptions(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  const std::string path = inbox_.Dir() + kSubscriptions;
  const std::string temp = path + ".new";
  {
    TStoreFd fd(io_, io_->Open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || !io_->WriteAll(fd.Get(), text.data(), text.size()) || io_->Fsync(fd.Get()) != 0)
      return false;
  }
  return io_->Rename(temp, path) == 0 && io_->SyncDir(inbox_.Dir());
}

bool TUserFolders::Subscribe(const std::string& name, bool on) {
  std::lock_guard guard(lock_);
  io_->MakeDirs(inbox_.Dir());
  std::set<std::string> names = Subscribed();
  const bool changed = on ? names.insert(name).second : names.erase(name) > 0;
  return !changed || WriteSubscriptions(names);
}

}  // namespace pelmar
