// The commit of a message's copies: see savedcopies.h.
#include "store/savedcopies.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include "foundation/jobgroup.h"
#include "store/commitmark.h"
#include "store/mailbox.h"
#include "store/storeio.h"
#include "store/unnamedstock.h"

namespace pelmar {

namespace {

// Runs the jobs side by side, one here and the others on pool threads (or
// here too, when no thread is to be had); true when every one succeeded.
bool AllAtOnce(const std::vector<std::function<bool()>>& jobs) {
  if (jobs.empty()) return true;
  std::vector<char> ok(jobs.size(), 0);  // one byte each: written by their own threads
  {
    TJobGroup group;
    for (size_t i = 1; i < jobs.size(); ++i) group.Run([&, i] { ok[i] = jobs[i](); });
    ok[0] = jobs[0]();
  }
  return std::all_of(ok.begin(), ok.end(), [](char one) { return one != 0; });
}

}  // namespace

TSavedCopies::TSavedCopies(TSavedCopies&& other) noexcept : copies_(std::move(other.copies_)) {
  other.copies_.clear();
}

TSavedCopies& TSavedCopies::operator=(TSavedCopies&& other) noexcept {
  if (this != &other) {
    Discard();
    copies_ = std::move(other.copies_);
    other.copies_.clear();
  }
  return *this;
}

void TSavedCopies::Add(TOneBox* box, std::string base) {
  copies_.push_back(TSavedCopy{box, std::move(base)});
}

std::vector<TSavedCopies> TSavedCopies::Split() {
  std::vector<TSavedCopies> apart(copies_.size());
  for (size_t i = 0; i < copies_.size(); ++i) apart[i].copies_.push_back(std::move(copies_[i]));
  copies_.clear();
  return apart;
}

bool TSavedCopies::Commit() {
  std::vector<TOneBox::TPending> files(copies_.size());
  bool ok = true;
  for (size_t i = 0; i < copies_.size(); ++i)
    ok = copies_[i].Box->TakePending(copies_[i].Base, files[i]) && ok;
  // 1. Every file of every copy is synced, all at once, while it has no
  // name; meanwhile a message with several copies gets the mark that keeps
  // them together.
  std::vector<std::function<bool()>> syncs;
  for (size_t i = 0; ok && i < copies_.size(); ++i) {
    TStoreIo* io = copies_[i].Box->io_;
    for (int fd : {files[i].Text.Get(), files[i].Record.Get()})
      syncs.push_back([io, fd] { return io->Fsync(fd) == 0; });
  }
  TStoreIo* io = copies_.empty() ? nullptr : copies_.front().Box->io_;
  std::vector<std::string> records;
  for (const TSavedCopy& copy : copies_) records.push_back(copy.Box->DfPath(copy.Base));
  TCommitMark mark(std::move(records));
  if (copies_.size() > 1) {
    // An unnamed file made ahead: the commit creates no file of its own.
    TOneBox* first = copies_.front().Box;
    syncs.push_back([&mark, io, first] {
      TStoreFd fd = first->Stock()->Take();
      return (fd || errno == EOPNOTSUPP) && mark.Write(io, std::move(fd));
    });
  }
  ok = ok && AllAtOnce(syncs);
  // 2. Under the locks of all boxes the copies get their names one after
  // the other.
  std::set<TOneBox*> boxes;  // ordered: locks are taken in one order
  for (const TSavedCopy& copy : copies_) boxes.insert(copy.Box);
  std::vector<TOneBox::TGuard> locked;
  for (TOneBox* box : boxes) {
    if (!ok) break;
    locked.push_back(box->Lock());
    ok = static_cast<bool>(locked.back());
  }
  size_t named = 0;
  while (ok && named < copies_.size()) {
    ok = copies_[named].Box->NamePendingLocked(copies_[named].Base, files[named]);
    if (ok) ++named;
  }
  locked.clear();
  // 3. The mark goes, and with the names, its removal is made durable: one
  // directory sync per box, shared with the other commits into the box at
  // the same time.
  if (ok) mark.Remove(io);
  std::vector<std::function<bool()>> directories;
  for (TOneBox* box : boxes)
    directories.push_back([box] { return box->dirSync_.Sync(box->io_, box->dir_); });
  ok = ok && AllAtOnce(directories);
  // A failure removes every copy that got its names, and the files of all.
  for (size_t i = 0; !ok && i < named; ++i) copies_[i].Box->DeleteMail(copies_[i].Base, true);
  for (size_t i = 0; i < copies_.size(); ++i) copies_[i].Box->DropPending(files[i]);
  mark.Remove(io);
  copies_.clear();
  if (ok)
    for (TOneBox* box : boxes) box->Changed();
  return ok;
}

void TSavedCopies::Discard() {
  for (const TSavedCopy& copy : copies_) copy.Box->DeleteMail(copy.Base, true);
  copies_.clear();
}

}  // namespace pelmar
