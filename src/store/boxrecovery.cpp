// The start-up recovery of the boxes: the scan that builds a box's index
// removes what a crash of this program left unfinished (see
// TOneBox::Recover), after the commit marks of every box are resolved.
#include <algorithm>

#include "foundation/format.h"
#include "foundation/log.h"
#include "store/commitmark.h"
#include "store/mailbox.h"
#include "store/storefile.h"
#include "store/storeio.h"

namespace pelmar {

int TOneBox::ScanLocked() {
  const bool recover = recover_;
  recover_ = false;
  scanned_ = true;
  index_.Rebuilt(dir_);
  auto logLine = [&](int level, const char* text, const std::string& path) {
    if (log_) log_->Write(level, recoverThread_, Format(text, path.c_str()));
  };
  int removed = 0;
  if (recover && list_) removed += list_->ResolveMarks(recoverThread_);
  TBoxFiles names = TBoxFiles::List(dir_);
  const double now = io_->Now();
  // Temporary records and message texts in the making are this program's
  // own: present only while a record is replaced or a copy is stored.
  if (recover) {
    for (const std::string& name : names.Unfinished) io_->Unlink(dir_ + name);
  }
  for (const std::string& base : names.Records) {
    if (recover && life_ && !life_->Alive()) {
      // A stop: the recovery is done at the next start.
      index_.Clear();
      scanned_ = false;
      return removed;
    }
    if (recover && !std::binary_search(names.Texts.begin(), names.Texts.end(), base)) {
      // Named within a commit a crash cut off (see NamePendingLocked): a
      // copy never acknowledged, and nothing to deliver.
      if (DeleteMailLocked(base)) {
        logLine(TOneLog::kNormal, "MAIL-BOX removed incomplete message [%s]", dir_ + base);
        ++removed;
      }
      continue;
    }
    TDf df;
    if (!ReadDfLocked(base, df)) {
      // Cut short by a disk fault or by another program: accepted mail
      // this program can't read, kept with its message.
      if (recover) logLine(TOneLog::kError, "MAIL-BOX ERROR unreadable record [%s]", DfPath(base));
      continue;
    }
    if (recover && df.Status == TStatus::kStoring && now - df.ArriveTime > recoverAge_) {
      // A complete record still being stored is a copy never committed.
      if (DeleteMailLocked(base)) {
        logLine(TOneLog::kNormal, "MAIL-BOX removed incomplete message [%s]", dir_ + base);
        ++removed;
      }
      continue;
    }
    // A queue entry whose delivery a crash cut off is tried again; left
    // unsynced, it is made ready again at the next start too.
    if (recover && kind_ == TBoxKind::kQueue && df.Status == TStatus::kSending) {
      TStatus old = TStatus::kSending;
      TStoreFd record;
      if (FlipStatusLocked(base, TStatus::kReady, old, record) == TInPlace::kDone && record.Close())
        df.Status = TStatus::kReady;
    }
    index_.Append(base, std::move(df));
  }
  if (recover) {
    for (const std::string& base : names.Texts) {
      if (!std::binary_search(names.Records.begin(), names.Records.end(), base))
        logLine(TOneLog::kError, "MAIL-BOX ERROR message without record [%s]", MfPath(base));
    }
    // The last error of an entry removed by another program: only
    // information, about nothing that is left.
    for (const std::string& base : names.Errors) {
      if (!std::binary_search(names.Records.begin(), names.Records.end(), base))
        io_->Unlink(ErPath(base));
    }
  }
  return removed;
}

void TOneBox::RecoverAtFirstScan(unsigned thread, double maxAge) {
  if (list_) list_->MarksDue();
  std::lock_guard<std::timed_mutex> guard(lock_);
  recover_ = true;
  scanned_ = false;
  recoverThread_ = thread;
  recoverAge_ = maxAge;
}

bool TOneBox::Scan() { return static_cast<bool>(Lock()); }

int TOneBox::Recover(unsigned thread, double maxAge) {
  RecoverAtFirstScan(thread, maxAge);
  if (!TakeLock(false)) return 0;
  TGuard held(lock_, std::adopt_lock);
  return ScanLocked();
}

void TBoxList::MarksDue() {
  std::lock_guard<std::mutex> guard(marksLock_);
  marksDue_ = true;
}

int TBoxList::ResolveMarks(unsigned thread) {
  std::lock_guard<std::mutex> guard(marksLock_);
  if (!marksDue_) return 0;
  marksDue_ = false;
  int removed = 0;
  for (auto& box : boxes_) {
    for (const std::string& name : NamesWithPrefix(box->dir_, TCommitMark::kPrefix)) {
      std::vector<std::string> copies;
      const bool readable = TCommitMark::Resolve(io_, box->dir_ + name, copies);
      removed += static_cast<int>(copies.size());
      if (!log_) continue;
      if (!readable)
        log_->Write(
            TOneLog::kError, thread,
            Format("MAIL-BOX ERROR unreadable commit mark [%s]", (box->dir_ + name).c_str()));
      for (const std::string& copy : copies)
        log_->Write(TOneLog::kNormal, thread,
                    Format("MAIL-BOX removed incomplete message [%s]", copy.c_str()));
    }
  }
  return removed;
}

}  // namespace pelmar
