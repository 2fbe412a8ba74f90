// The records of a box in memory: see boxindex.h.
#include "store/boxindex.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace pelmar {

TBoxFiles TBoxFiles::List(const std::string& dir) {
  TBoxFiles names;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return names;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name.size() <= 3 || name[2] != '_') continue;
    std::string_view prefix = name.substr(0, 3);
    std::string base(name.substr(3));
    if (prefix == "DF_") {
      names.Records.push_back(std::move(base));
    } else if (prefix == "MF_") {
      names.Texts.push_back(std::move(base));
    } else if (prefix == "ER_") {
      names.Errors.push_back(std::move(base));
    } else if (prefix == "DT_" || prefix == "MT_" || prefix == "ET_") {
      names.Unfinished.emplace_back(name);
    }
  }
  ::closedir(listing);
  std::sort(names.Records.begin(), names.Records.end());
  std::sort(names.Texts.begin(), names.Texts.end());
  return names;
}

void TBoxIndex::Change(const std::string& base, const std::function<void(TDf&)>& change) {
  auto entry = records_.find(base);
  if (entry != records_.end()) change(entry->second);
}

void TBoxIndex::Rebuilt(const std::string& dir) {
  records_.clear();
  MarkSeen(dir);
}

void TBoxIndex::MarkSeen(const std::string& dir) {
  struct stat st;
  seenMtime_ = ::stat(dir.c_str(), &st) == 0 ? st.st_mtim : timespec{};
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  seenAt_ = now;
}

void TBoxIndex::Removing(const std::string& base, bool on) {
  std::lock_guard<std::mutex> guard(removingLock_);
  if (on) {
    removing_.insert(base);
  } else {
    removing_.erase(base);
  }
}

bool TBoxIndex::BeingRemoved(std::string_view base) {
  std::lock_guard<std::mutex> guard(removingLock_);
  return removing_.find(base) != removing_.end();
}

void TBoxIndex::Refresh(const std::string& dir, const TRead& read) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return;
  // The directory is unchanged since it was last read, and that reading
  // came well after its last change (time stamps are coarse): the index
  // holds every record.
  const timespec& m = st.st_mtim;
  if (m.tv_sec == seenMtime_.tv_sec && m.tv_nsec == seenMtime_.tv_nsec &&
      seenAt_.tv_sec > m.tv_sec + 1)
    return;
  MarkSeen(dir);
  if (MatchesDirectory(dir)) return;
  TBoxFiles names = TBoxFiles::List(dir);
  auto entry = records_.begin();
  for (const std::string& base : names.Records) {
    while (entry != records_.end() && entry->first < base) entry = records_.erase(entry);
    if (entry != records_.end() && entry->first == base) {
      ++entry;
      continue;
    }
    if (BeingRemoved(base)) continue;
    TDf df;
    if (read(base, df)) records_.emplace_hint(entry, base, std::move(df));
  }
  records_.erase(entry, records_.end());
}

bool TBoxIndex::MatchesDirectory(const std::string& dir) {
  // Usually each record is known already: one pass over the names, no sort.
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return records_.empty();
  size_t known = 0;
  bool unknown = false;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name.size() <= 3 || name.compare(0, 3, "DF_") != 0) continue;
    if (records_.find(name.substr(3)) == records_.end() && !BeingRemoved(name.substr(3))) {
      unknown = true;
      break;
    }
    ++known;
  }
  ::closedir(listing);
  return !unknown && known == records_.size();
}

}  // namespace pelmar
