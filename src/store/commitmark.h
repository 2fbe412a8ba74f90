// `TCommitMark`: what keeps the copies of one message in several boxes
// together when the process is killed while it names them.
//
// A commit names the copies one after the other; a process killed in
// between would leave the message in some of its boxes, and the client,
// never answered, sends it again. So before the first copy gets its names,
// the box of that copy gets a mark, "CM_" + the copy's base, that lists the
// records of all copies; once every copy has its names the mark goes,
// before the box directories are synced, so that a message acknowledged
// after those syncs has no mark left on any disk. A mark found at the start
// thus belongs to a commit that never ended: when some copy of it lacks its
// record or its text, every copy of it goes (never acknowledged); else the
// commit only missed removing its mark. The start-up recovery resolves the
// marks of all boxes before it lists any box (TBoxList::ResolveMarks), so
// that no box lists a copy whose message is not resolved yet.
//
// The mark is not synced: everything a killed process wrote stays. After a
// power failure a mark may be lost or empty; one that can't be read keeps
// every copy (nothing acknowledged is ever removed for it).
//
// Mark text, lines ending in LF: the number of copies, then the path of
// each copy's record ("DF_" + base) in the order the copies are named.
//
//   TCommitMark(records): the mark of copies whose records are `records`.
//   Write(io, fd): writes the mark into `fd`, an unnamed file of the first
//     copy's directory, and gives it its name; without one (a file system
//     without unnamed files) it creates the mark by its name. False (and no
//     mark left) when it can't be written.
//   Remove(io): removes the mark written (again: nothing).
//   Resolve(io, path, removed): resolves the mark at `path` as described,
//     removing it and syncing the directories it changed; the copies it
//     removed (box directory + base) are added to `removed`. False when the
//     mark can't be read (it is removed, the copies stay); a mark gone
//     meanwhile is no error.
#pragma once

#include <string>
#include <vector>

#include "store/storefd.h"

namespace pelmar {

class TCommitMark {
 public:
  static constexpr const char* kPrefix = "CM_";

  explicit TCommitMark(std::vector<std::string> records);
  bool Write(TStoreIo* io, TStoreFd fd);
  void Remove(TStoreIo* io);

  static bool Resolve(TStoreIo* io, const std::string& path, std::vector<std::string>& removed);

 private:
  std::string Path() const;
  std::string Text() const;
  static bool Parse(const std::string& text, std::vector<std::string>& records);

  std::vector<std::string> records_;
  bool written_ = false;
};

}  // namespace pelmar
