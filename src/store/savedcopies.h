// `TSavedCopies`: the copies of one message stored by `TOneBox::SaveMail`,
// possibly in several boxes, committed together or all removed.
//
// Commit makes every copy durable and ready: the files of all copies are
// synced at once while they have no name (and a message with several
// copies gets its commit mark, see TCommitMark), then under the locks of
// all boxes the copies get their names, then one directory sync per box,
// shared with the other commits into the box at the same time. On any
// failure every copy is removed and the result is false.
//
//   Copies(): the copies held, in the order they were added.
//   Discard(): removes every copy (also while the servers stop: the
//     sessions whose messages are discarded end then).
//   Split(): each copy on its own, to be committed or removed apart.
//   Copies neither committed nor discarded go with their owner.
#pragma once

#include <string>
#include <vector>

namespace pelmar {

class TOneBox;

// One copy of a message stored by SaveMail and not yet committed.
struct TSavedCopy {
  TOneBox* Box;
  std::string Base;
};

class TSavedCopies {
 public:
  TSavedCopies() = default;
  TSavedCopies(TSavedCopies&& other) noexcept;
  TSavedCopies& operator=(TSavedCopies&& other) noexcept;
  ~TSavedCopies() { Discard(); }

  void Add(TOneBox* box, std::string base);
  bool Empty() const { return copies_.empty(); }
  const std::vector<TSavedCopy>& Copies() const { return copies_; }
  bool Commit();
  void Discard();
  std::vector<TSavedCopies> Split();

 private:
  std::vector<TSavedCopy> copies_;
};

}  // namespace pelmar
