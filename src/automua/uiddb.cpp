// The UID store of an auto-receive account: see uiddb.h.
#include "automua/uiddb.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <unordered_set>

#include "foundation/file.h"
#include "foundation/filelock.h"
#include "foundation/format.h"
#include "foundation/md5.h"

namespace pelmar {

namespace {

// '/' and NUL are the only bytes a file name here can't hold; every other
// name stays as the account names it.
std::string FileNamePart(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '/' || c == '\0') out += Format("%%%02X", c);
    else out += static_cast<char>(c);
  }
  return out;
}

// How this program named stores before: '%', '/' and control bytes escaped.
std::string EarlierNamePart(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '/' || c == '%' || c < 0x20 || c == 0x7f) out += Format("%%%02X", c);
    else out += static_cast<char>(c);
  }
  return out;
}

// A name longer than a file name may be keeps its beginning and gets the
// digest of the whole, so that the store can be written at all.
std::string Fitted(const std::string& name) {
  if (name.size() <= NAME_MAX) return name;
  const std::string digest = Md5Hex(name);
  return name.substr(0, NAME_MAX - 1 - digest.size()) + "%" + digest;
}

}  // namespace

std::string UidStorePath(const std::string& dataDir, const std::string& server,
                         const std::string& user) {
  return dataDir + Fitted("Uid." + FileNamePart(server) + "." + FileNamePart(user));
}

std::string UidStoreFile(const std::string& dataDir, const std::string& server,
                         const std::string& user) {
  const std::string path = UidStorePath(dataDir, server, user);
  const std::string earlier =
      dataDir + "Uid." + EarlierNamePart(server) + "." + EarlierNamePart(user);
  if (earlier == path) return path;
  TFileLock lock(path);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 || ::stat(earlier.c_str(), &st) != 0) return path;
  // Renamed under the lock: no writer of the store comes between.
  return lock.Locked() && ::rename(earlier.c_str(), path.c_str()) == 0 ? path : earlier;
}

bool TUidDbList::LoadUids(const std::string& path) {
  DeleteAll();
  path_ = path;
  struct stat st;
  // The reader would create a missing file; a missing store is just empty.
  if (::stat(path.c_str(), &st) != 0) return true;
  TFile file(path, TFile::kLargeBuffer, TFile::kRead);
  std::string line;
  while (file.ReadLine(line, TFile::kLineCapacity)) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    AddUid(std::strtoll(line.c_str(), nullptr, 10), line.substr(blank + 1));
  }
  return file.Ok();
}

const TOneUidDb* TUidDbList::FindUid(const std::string& uid) const {
  for (const TOneUidDb& record : *this)
    if (record.Uid == uid) return &record;
  return nullptr;
}

void TUidDbList::AddUid(long long firstSeen, const std::string& uid) { Emplace(firstSeen, uid); }

bool TUidDbList::SaveUids(const std::vector<std::string>& listed) const {
  std::unordered_set<std::string> present(listed.begin(), listed.end());
  TFile file(path_, TFile::kLargeBuffer, TFile::kWrite);
  for (const TOneUidDb& record : *this) {
    if (!present.count(record.Uid)) continue;
    // Joined, not formatted: a UID is kept whole, whatever bytes it holds.
    std::string line = std::to_string(record.FirstSeen) + " " + record.Uid + "\n";
    if (file.WriteText(line) != static_cast<int>(line.size())) return false;
  }
  return file.Close();
}

}  // namespace pelmar
