// The store of message identifiers (UIDs) already fetched from one remote
// account: the file "Uid." + server + "." + user in the data directory, one
// record per line: the time the UID was first listed (seconds since 1970),
// a blank, the UID (the rest of the line).
//
//   UidStorePath(dataDir, server, user): the file of an account: "Uid.",
//     the server, '.' and the user as the account names them. Only '/' and
//     NUL, which no file name holds, are written as '%' and two hex digits,
//     so the name is always one file inside the data directory (".." can't
//     lead out of it either: it is only part of a name that begins with
//     "Uid."); a name longer than a file name may be keeps its beginning
//     and ends in '%' and the MD5 digest of the whole.
//   UidStoreFile(dataDir, server, user): the file to use: UidStorePath. A
//     store found only under the name this program gave before (with '%'
//     and control bytes escaped too) is renamed to it first, or, when that
//     fails, used where it is.
//   LoadUids(path): replaces the records by the file's; a missing file is an
//     empty store. FindUid(uid): the first record with exactly that UID, or
//     null. AddUid(firstSeen, uid): appends a record.
//   SaveUids(listed): rewrites the file with the records whose UID is in
//     `listed` (what the server still holds), in store order; false when the
//     file could not be written (the old one stays).
#pragma once

#include <string>
#include <vector>

#include "foundation/arraybase.h"

namespace pelmar {

class TOneUidDb : public TArrayBaseObject {
 public:
  TOneUidDb(long long firstSeen, std::string uid) : FirstSeen(firstSeen), Uid(std::move(uid)) {}
  long long FirstSeen;
  std::string Uid;
};

class TUidDbList : public TArrayBaseList<TOneUidDb> {
 public:
  bool LoadUids(const std::string& path);
  const TOneUidDb* FindUid(const std::string& uid) const;
  void AddUid(long long firstSeen, const std::string& uid);
  bool SaveUids(const std::vector<std::string>& listed) const;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string UidStorePath(const std::string& dataDir, const std::string& server,
                         const std::string& user);
std::string UidStoreFile(const std::string& dataDir, const std::string& server,
                         const std::string& user);

}  // namespace pelmar
