// The UID store of an auto-receive account: see uiddb.h.
#include "automua/uiddb.h"

#include <sys/stat.h>

#include <cstdlib>
#include <unordered_set>

#include "foundation/file.h"
#include "foundation/format.h"

namespace pelmar {

namespace {

std::string FileNamePart(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '/' || c == '%' || c < 0x20 || c == 0x7f)
      out += Format("%%%02X", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

std::string UidStorePath(const std::string& dataDir, const std::string& server,
                         const std::string& user) {
  return dataDir + "Uid." + FileNamePart(server) + "." + FileNamePart(user);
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
    std::string line = Format("%lld %s\n", record.FirstSeen, record.Uid.c_str());
    if (file.WriteText(line) != static_cast<int>(line.size())) return false;
  }
  return file.Close();
}

}  // namespace pelmar
