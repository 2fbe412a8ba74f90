// Auto-receive accounts: `TOneAutoMua` (one remote POP3 account), the list
// `TAutoMuaList` and the account files "autoNNNN.conf" of the data
// directory (numbers 0000 to 9998), which hold the password in its "=="
// Base64 form and are created and rewritten with mode 0600.
//
//   ReadAccountFile(list, path, message): reads one file and appends its
//     account; null when the file is rejected (a required key is missing,
//     or a line or the decoded password holds a control byte).
//     `message` always gets the text to log (may be empty).
//   WriteAccountFile(list, position, path): writes one account in canonical
//     form (a value with blanks in double quotes, so it reads back whole);
//     false when the file could not be written completely (the old file
//     then stays as it was).
//   AccountFilePath(dataDir, number): the file of one number.
//
// The operations of the account dialog and of the engine's start:
//   TAutoMuaList::Load(dataDir, messages): reads every numbered file in
//     ascending order; each file's log text goes to `messages` with the
//     level to log it at (2 accepted, 1 rejected). Rejected files are
//     remembered so that saving never overwrites or removes them.
//   TAutoMuaList::Add(), Delete(position), At(position): edit the list.
//   TAutoMuaList::WriteBack(dataDir): every account back to the file it was
//     read from (the engine's start: plain passwords become "==" ones).
//   TAutoMuaList::Save(dataDir): the dialog's OK: the accounts go to the
//     lowest numbers not held by a rejected file, in list order; files of
//     accounts deleted from the list are removed. False when a file could
//     not be written.
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/arraybase.h"

namespace pelmar {

class TOneAutoMua : public TArrayBaseObject {
 public:
  enum : int { kKeep = 0, kSync = 1, kFlush = 2 };

  int Interval = 0;  // minutes; 0: only on a manual start or a scheduled time
  std::string Server;
  int Port = 110;
  std::string User;
  std::string Pass;  // plain text in memory
  int Action = kKeep;
  int Keep = 0;  // minutes under keep; 0 for ever
  std::string Distnation;
  std::atomic<long long> LastFetch{0};  // seconds since 1970 when the last fetch ended
  int Flg = 1;

  // The file number the account was read from or last saved to; -1 none.
  int FileNumber = -1;
  // A fetch of this account is running (the scheduler starts no second
  // one); `Again`: a pass asked for it meanwhile, so the running worker
  // fetches once more when it is done. Both are guarded by the scheduler.
  bool Busy = false;
  bool Again = false;
};

class TAutoMuaList : public TArrayBaseList<TOneAutoMua> {
 public:
  static constexpr int kMaxFiles = 9999;  // numbers 0 to 9998

  // Position 0 first; null when out of range.
  TOneAutoMua* At(int position);
  TOneAutoMua& Add();
  bool Delete(int position);

  void Load(const std::string& dataDir, std::vector<std::pair<int, std::string>>& messages);
  bool WriteBack(const std::string& dataDir);
  bool Save(const std::string& dataDir);

 private:
  std::set<int> rejected_;  // numbers of files that were rejected at Load
  std::set<int> loaded_;    // numbers of files this list read or wrote
};

std::string AccountFilePath(const std::string& dataDir, int number);
TOneAutoMua* ReadAccountFile(TAutoMuaList& list, const std::string& path, std::string& message);
bool WriteAccountFile(TAutoMuaList& list, int position, const std::string& path);

}  // namespace pelmar
