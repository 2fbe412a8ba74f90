// Mailboxes and the queue: directories of stored messages.
//
// A stored message is a pair of files with a common 16-character base name:
// "MF_" + base holds the message text, "DF_" + base its record (`TDf`, see
// record.h). `TBoxList` knows every box; `TOneBox` does all work inside one
// directory, its box lock serialising the claim of names (basenames.h),
// listings (its index: boxindex.h), removals and record changes;
// `TSavedCopies` commits the copies of one message together
// (savedcopies.h); the start-up recovery is in boxrecovery.cpp.
//
// Durability. `SaveMail` writes a copy's text and record (already saying
// ready, as the copy will be once it counts) into files that have no name
// yet, and starts them on their way to disk; the copy is pending, and no
// listing shows it. A copy counts as stored only once it is committed
// (`TSavedCopies::Commit`, or `SetReady` for a single copy): both files are
// synced while they still have no name, then the record gets its "DF_"
// name and the text its "MF_" name, and the box directory is synced (one
// sync per box, shared with the commits into the same box at the same
// time: `TDirSync`). A sync of a file that has just been named also writes
// out its directory on some file systems, for which every other commit
// into the box would wait; syncing before naming leaves one directory sync
// per group of commits. A crash therefore leaves a copy with both names or
// with none, except within a commit, where the start-up recovery removes a
// record whose text is missing; the copies of a message in several boxes
// are kept together by a commit mark ("CM_" + base, see TCommitMark), so
// that a killed process leaves all of them or none. Where the file system has no unnamed files,
// the text is written as "MT_" + base and the record as "DT_" + base, and
// the commit renames them.
// A record is changed in place only where its length stays and what
// changes lies within its first bytes (one disk sector): the status, and
// the count and time of a delivery attempt after the first. Not synced: a
// crash leaves the old or the new value, and a lost count only brings the
// next attempt sooner. Any other change is written under a temporary name
// ("DT_" + base + "." + a number), synced and renamed over the record, so
// that a crash leaves the old or the new record, never a torn one.
//
// Last error. A queue entry whose delivery attempt failed keeps the reason
// in "ER_" + base: one line (CR LF), written as "ET_" + base and renamed,
// not synced (it only informs). It goes with the entry; the start-up
// recovery removes one whose record is gone.
//
// Index. Each box keeps its records in memory (`TBoxIndex`), read from the
// files by one scan at the first use of the box (in a running engine that
// scan is also the start-up recovery: see Recover). Every change is made
// to the file first.
//
// Failures: operations return false / 0 / a negative code and write nothing
// half-done; `SaveMail` logs its MAILBOX line with the state word.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/lifetime.h"
#include "store/basenames.h"
#include "store/boxindex.h"
#include "store/dirsync.h"
#include "store/folderstate.h"
#include "store/record.h"
#include "store/savedcopies.h"
#include "store/storefd.h"

namespace pelmar {

class TBoxList;
class TOneLog;
class TUserFolders;
class TStoreIo;
class TUnnamedStock;

// What the engine's stamping hands back for one copy.
struct TStamped {
  std::string LongId;   // becomes the record's `Id`
  std::string ShortId;  // the long id up to its first '$'
};

// Writes the stamped copy of a message through `write` (the mail engine
// implements it): the box hands over its own message file, so a copy costs
// no temporary file of its own. False when `write` failed or the copy can't
// be made; the box then removes what was written.
class TMailStamper {
 public:
  using TWrite = std::function<bool(const char* data, size_t size)>;
  virtual ~TMailStamper() = default;
  virtual bool StampMail(const TDf& envelope, const std::string& sourcePath, bool userBox,
                         const TWrite& write, TStamped& out) = 0;
};

// What storing a copy came to, and so local delivery: stored, a box that
// stayed busy, an input or output error, any other error (no such user, an
// alias that reaches nobody). The numbers are those the stored records and
// the log have always used for them.
enum class TSaveResult : int { kSaved = 1, kBusy = -1, kIoError = -2, kError = -3 };

// A user's mailbox or the queue: where local delivery stamps for a reader and
// the queue keeps its retry state.
enum class TBoxKind { kQueue, kUser };

class TOneBox {
 public:
  using enum TSaveResult;
  static constexpr const char* kQueueName = "##MAIL-QUEUE##";
  static constexpr int kLockTries = 1002;
  // Replacements of a record that changed meanwhile are tried this often.
  static constexpr int kReplaceTries = 5;
  // Age after which a copy left uncommitted by a crash is removed.
  static constexpr double kStaleSeconds = 3600;

  TOneBox(TLifetime* life, TOneLog* log, TStoreIo* io);
  ~TOneBox();
  TOneBox(const TOneBox&) = delete;
  TOneBox& operator=(const TOneBox&) = delete;

  const std::string& Name() const { return name_; }
  // The password can change while sessions read it (a POP3 password
  // change), so it is handed out as a copy.
  std::string Pass() const;
  void SetPass(const std::string& pass);
  const std::string& Dir() const { return dir_; }  // ends in '/'
  TBoxKind Kind() const { return kind_; }

  // The box lock, held while the guard is (a guard that holds nothing:
  // not had). Taking waits in short steps while the alive flag is set (or,
  // with `duringStop`, also after it dropped), and fails after `kLockTries`
  // steps (about 11 seconds). The first taking scans the box's files into
  // its index. BoxLock takes (true) or releases (false) it by hand, for a
  // caller that holds it across calls.
  using TGuard = std::unique_lock<std::timed_mutex>;
  TGuard Lock(bool duringStop = false);
  bool BoxLock(bool acquire, bool duringStop = false);

  // A free base name ("%10.0f" time + six characters); called with the lock
  // held. False when no name is left for this second, or after kNameTries
  // taken names.
  bool NewName(std::string& base);
  bool WriteDf(const std::string& base, const TDf& df);
  bool ReadDf(const std::string& base, TDf& df);

  // Stores one copy, pending until it is committed; its record says ready
  // (kReady) unless `df` carries another status. Returns kSaved with
  // `outBase` set, or kBusy, kIoError, kError with nothing left. The box
  // lock is held while the name is chosen; the copy itself is written
  // outside it (no other operation touches a copy in the making).
  TSaveResult SaveMail(unsigned thread, TMailStamper* stamper, std::string& outBase,
                       const std::string& sourcePath, bool stamp, TDf& df);
  // With `duringStop` the lock is also waited for while the servers stop:
  // for what must go even then (the copies of an unfinished message, a
  // queue entry just delivered).
  bool DeleteMail(const std::string& base, bool duringStop = false);
  // A queue entry the receiver has taken: removed (also during a stop), the
  // removal synced before the call returns, so that no crash after it
  // sends the message again.
  bool RemoveDelivered(const std::string& base);
  // Messages a client removed (IMAP EXPUNGE): removed, the removals synced
  // once before the call returns, so that none comes back after a crash.
  // False when one could not be removed.
  bool RemoveMessages(const std::vector<std::string>& bases);
  // Commits one pending copy (see the file comment); for any other entry,
  // ends a queue attempt. A pending copy is removed by DeleteMail.
  bool SetReady(const std::string& base);
  bool SetSending(const std::string& base);
  bool CountTry(unsigned thread, const std::string& base);
  // Messages in base-name order (the order they were stored): ready ones
  // only, or all with `all`, from the index (records added or removed by
  // hand are found by the directory's time stamp). At most `max` entries (MLIST_MAX - 1 unless
  // the caller has room for more); 0 when the lock can't be had.
  int GetMList(std::vector<TMList>& list, bool all, int max = MLIST_MAX - 1);
  // The reason the last delivery attempt of a queue entry failed: control
  // bytes become blanks, cut to kMaxErrorBytes. False (and nothing left)
  // when it can't be written or the entry is gone. No lock.
  static constexpr size_t kMaxErrorBytes = 512;
  bool SetLastError(const std::string& base, std::string_view reason);
  // That reason, or "" when there is none. No lock.
  std::string LastError(const std::string& base) const;
  // `Dir` + "MF_" + base; true when that file exists. No lock.
  bool MailPath(const std::string& base, std::string& path) const;
  // The same name without looking for the file (a reader that opens it
  // learns that anyway).
  std::string MfPath(const std::string& base) const;
  // The LOGIN file: on creates it exclusively (false when present), off
  // removes it. No lock.
  bool LoginLock(bool on);

  // Start-up recovery, done by the one scan of the box's files that builds
  // its index: first the commit marks of every box of the list are
  // resolved (once for all boxes, by the first box that recovers), then it
  // removes the texts in the making and temporary records, records whose
  // message text is missing, and copies whose complete record is in
  // kStoring (left by the earlier way of storing) since more than
  // `maxAge` seconds, logging each; makes queue entries left in kSending
  // ready again. A record it can't read, and a message file without a
  // record, stay and are logged (with `thread`). Only for the start: no
  // copy may be committed into any box of the list meanwhile.
  // RecoverAtFirstScan: the next scan recovers; it comes with the first
  // operation on the box or with Scan(). Recover: at once; returns how
  // many copies were removed.
  void RecoverAtFirstScan(unsigned thread, double maxAge = kStaleSeconds);
  int Recover(unsigned thread, double maxAge = kStaleSeconds);
  // Builds the index unless it is built; false when the lock can't be had.
  bool Scan();

  void SetLockTries(int tries) { lockTries_ = tries; }

  // Watchers hear of every change of the box's ready messages (a copy
  // committed or made ready, a message removed) once it is made, on the
  // thread that made it and outside the box lock; a watcher must not add or
  // remove watchers. Unwatch returns once the watcher runs no more.
  // Generation() counts those changes.
  using TWatch = std::function<void()>;
  uint64_t Watch(TWatch watch);
  void Unwatch(uint64_t id);
  uint64_t Generation() const { return generation_.load(); }
  // The UIDs, flags and modification sequences of the box's messages
  // (folderstate.h), read at the first use.
  TFolderState& State();
  // A user's other folders (userfolders.h), made at the first use.
  TUserFolders& Folders();

 private:
  friend class TBoxList;
  friend class TSavedCopies;

  // A copy written by SaveMail and not yet committed: its open files and,
  // where they can't be unnamed, the temporary names they have.
  struct TPending {
    TStoreFd Text;
    TStoreFd Record;
    std::string TextTemp;    // "MT_" + base, or empty for an unnamed file
    std::string RecordTemp;  // "DT_" + base, or empty
    TDf Df;
  };
  // How a change of a record in place went: done (the record left open for
  // a sync), not possible in place (replace the record), or failed.
  enum class TInPlace { kDone, kReplace, kFailed };

  bool TakeLock(bool duringStop);
  void Changed();
  // Reads every record into the index (with the recovery when it is due);
  // returns how many copies the recovery removed.
  int ScanLocked();
  // Keeps a written copy as pending (kBusy, and `copy` left to the caller,
  // when the lock can't be had); takes it back out for its commit or its
  // removal (false when `base` is not pending).
  TSaveResult AddPending(const std::string& base, TPending& copy);
  bool TakePending(const std::string& base, TPending& copy);
  // Closes a pending copy's files and removes its temporary names.
  void DropPending(TPending& copy);
  // Gives both files of a pending copy their names, record first; called
  // with the lock held. False (and neither name left) when one can't be had.
  bool NamePendingLocked(const std::string& base, TPending& copy);
  std::string DfPath(const std::string& base) const;
  // The message text and the record while their copy is stored ("MT_" and
  // "DT_" + base), where the files can't be unnamed.
  std::string MtPath(const std::string& base) const;
  std::string DtPath(const std::string& base) const;
  std::string ErPath(const std::string& base) const;
  bool ReadDfLocked(const std::string& base, TDf& df);
  // Replaces the record by what `change` makes of it (false: no change);
  // with `create` also writes a record that isn't there or can't be read.
  bool ReplaceDf(const std::string& base, const std::function<bool(TDf&)>& change,
                 bool create = false);
  // Takes a new name under the lock and claims it with `claim` (which fails
  // with EEXIST on a name taken meanwhile): what `claim` returns; -1 (with
  // `busy` when the lock wasn't had, or after kNameTries taken names).
  int ClaimName(std::string& base, bool& busy, const std::function<int(const std::string&)>& claim);
  static constexpr int kNameTries = 1000;
  // Writes the files of a pending copy: unnamed ones whose name is chosen
  // here and given at the commit, or, where the file system has none, the
  // "MT_" and "DT_" files of a name claimed here.
  TSaveResult WriteCopy(TMailStamper* stamper, const std::string& sourcePath, bool stamp, TDf& df,
                        std::string& base, TPending& copy);
  // Writes the record into a new file and starts it on its way to disk.
  bool WriteRecord(int fd, const TDf& df);
  bool DeleteMailLocked(const std::string& base);
  // Turns the status of a record to `status` by one byte in place, with its
  // status before in `old`; on kDone the record is left open in `record`
  // (for a sync after the lock is released).
  TInPlace FlipStatusLocked(const std::string& base, TStatus status, TStatus& old,
                            TStoreFd& record);
  bool ChangeStatus(const std::string& base, TStatus status);
  // Counts a delivery attempt in place, where the record's length stays and
  // the change lies within its first sector; `tries` is the new count.
  TInPlace CountTryInPlace(const std::string& base, int& tries);
  // Writes the message text, plain or stamped, into the file `reserved`
  // and starts it on its way to disk.
  TSaveResult StoreText(TMailStamper* stamper, int reserved, const std::string& sourcePath,
                        bool stamp, TDf& df);
  bool CopyInto(const std::string& from, int out, long long& size);
  // The stock of unnamed files of the box's directory (a new one when the
  // directory changed).
  std::shared_ptr<TUnnamedStock> Stock();

  TLifetime* life_;
  TOneLog* log_;
  TStoreIo* io_;
  TBoxList* list_ = nullptr;
  TBoxKind kind_ = TBoxKind::kQueue;
  std::string dir_;
  std::string name_;
  mutable std::mutex passLock_;  // guards pass_
  std::string pass_;
  std::timed_mutex lock_;
  TDirSync dirSync_;
  int lockTries_ = kLockTries;
  // The members below are guarded by the box lock.
  unsigned tempNext_ = 0;  // suffix of temporary records
  TBoxIndex index_;
  std::map<std::string, TPending, std::less<>> pending_;
  bool scanned_ = false;
  bool recover_ = false;
  unsigned recoverThread_ = 0;
  double recoverAge_ = kStaleSeconds;
  std::mutex stockLock_;  // guards stock_
  std::shared_ptr<TUnnamedStock> stock_;
  std::atomic<uint64_t> generation_{0};
  std::mutex watchLock_;  // guards watches_, held while they run
  std::map<uint64_t, TWatch> watches_;
  uint64_t nextWatch_ = 1;
  std::mutex stateLock_;  // guards state_
  std::unique_ptr<TFolderState> state_;
  std::unique_ptr<TUserFolders> folders_;  // guarded by stateLock_
};

class TBoxList {
 public:
  // `io` may be null for the plain system calls; it is not owned.
  TBoxList(TLifetime* life, TOneLog* log, TStoreIo* io = nullptr);

  // Registers or updates the box of that exact name.
  TOneBox* AddBox(const std::string& name, const std::string& pass, TBoxKind kind,
                  const std::string& dir);
  // The box whose name equals `name` ignoring case, or null.
  TOneBox* FindBox(const std::string& name) const;
  int Count() const { return static_cast<int>(boxes_.size()); }
  TOneBox* Box(int index) const { return boxes_[index].get(); }

 private:
  friend class TOneBox;
  // The commit marks a crash left in any box are resolved by the first
  // recovering scan after RecoverAtFirstScan, before that scan lists its
  // box; returns how many copies went.
  void MarksDue();
  int ResolveMarks(unsigned thread);

  TLifetime* life_;
  TOneLog* log_;
  TStoreIo* io_;
  std::vector<std::unique_ptr<TOneBox>> boxes_;
  std::mutex marksLock_;  // guards marksDue_, held while the marks are resolved
  bool marksDue_ = false;
};

}  // namespace pelmar
