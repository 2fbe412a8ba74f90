// Mailboxes and the queue: the box lock, storing, status changes, removal,
// listing and the list of boxes.
#include "store/mailbox.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "foundation/format.h"
#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "store/storefile.h"
#include "store/storeio.h"
#include "store/unnamedstock.h"
#include "store/userfolders.h"

namespace pelmar {

namespace {

// A last error as kept: control bytes as blanks, at most kMaxErrorBytes.
std::string ErrorLine(std::string_view reason) {
  std::string line(reason.substr(0, TOneBox::kMaxErrorBytes));
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return line;
}

}  // namespace

// ---- TOneBox ----

TOneBox::TOneBox(TLifetime* life, TOneLog* log, TStoreIo* io) : life_(life), log_(log), io_(io) {}

TOneBox::~TOneBox() {
  for (auto& [base, copy] : pending_) DropPending(copy);
}

std::string TOneBox::DfPath(const std::string& base) const { return dir_ + "DF_" + base; }
std::string TOneBox::MfPath(const std::string& base) const { return dir_ + "MF_" + base; }
std::string TOneBox::MtPath(const std::string& base) const { return dir_ + "MT_" + base; }
std::string TOneBox::DtPath(const std::string& base) const { return dir_ + "DT_" + base; }
std::string TOneBox::ErPath(const std::string& base) const { return dir_ + "ER_" + base; }

TOneBox::TGuard TOneBox::Lock(bool duringStop) {
  if (!TakeLock(duringStop)) return {};
  TGuard held(lock_, std::adopt_lock);
  if (!scanned_) ScanLocked();
  return held;
}

bool TOneBox::BoxLock(bool acquire, bool duringStop) {
  if (!acquire) {
    lock_.unlock();
    return true;
  }
  return Lock(duringStop).release() != nullptr;
}

bool TOneBox::TakeLock(bool duringStop) {
  using namespace std::chrono_literals;
  for (int tries = 0; tries < lockTries_; ++tries) {
    if (lock_.try_lock_for(1ms)) return true;
    if (!duringStop && life_ && !life_->Alive()) return false;
    // The pause between tries is itself a wait for the lock: a free lock is
    // taken at once.
    if (lock_.try_lock_for(10ms)) return true;
  }
  return false;
}

bool TOneBox::NewName(std::string& base) {
  std::string candidate;
  for (int tries = 0; tries < kNameTries && TBaseNames::Next(dir_, io_->Now(), candidate);
       ++tries) {
    if (!FileExists(MfPath(candidate)) && !FileExists(DfPath(candidate))) {
      base = candidate;
      return true;
    }
  }
  return false;
}

int TOneBox::ClaimName(std::string& base, bool& busy,
                       const std::function<int(const std::string&)>& claim) {
  busy = false;
  // Taken names are leftovers and rare; a box whose every candidate seems
  // taken has a path that doesn't name it, and must not be searched for ever.
  for (int tries = 0; tries < kNameTries; ++tries) {
    TGuard held = Lock();
    if (!held) {
      busy = true;
      return -1;
    }
    bool named = TBaseNames::Next(dir_, io_->Now(), base);
    held.unlock();
    if (!named) return -1;
    // The candidate is this thread's alone; the checks and the exclusive
    // claim settle a name left from an earlier run.
    if (FileExists(DfPath(base)) || FileExists(MfPath(base))) continue;
    int claimed = claim(base);
    if (claimed >= 0 || errno != EEXIST) return claimed;
  }
  errno = EEXIST;
  return -1;
}

bool TOneBox::ReadDfLocked(const std::string& base, TDf& df) {
  std::string text;
  return ReadWholeFile(DfPath(base), text) && df.Parse(text);
}

bool TOneBox::WriteRecord(int fd, const TDf& df) {
  std::string text = df.Text();
  if (!io_->WriteAll(fd, text.data(), text.size())) return false;
  io_->StartWrite(fd);
  return true;
}

bool TOneBox::ReplaceDf(const std::string& base, const std::function<bool(TDf&)>& change,
                        bool create) {
  // The new record is written and synced under a temporary name of its
  // own without the lock, so that nobody waits for the sync; under the lock
  // it replaces the record unless that changed meanwhile (then again).
  for (int attempt = 0; attempt < kReplaceTries; ++attempt) {
    TGuard held = Lock();
    if (!held) return false;
    std::string before;
    TDf df;
    bool ok = ReadWholeFile(DfPath(base), before) && df.Parse(before);
    const std::string temp = Format("%sDT_%s.%u", dir_.c_str(), base.c_str(), ++tempNext_);
    held.unlock();
    if (!ok && !create) return false;
    if (!change(df)) return false;
    TStoreFd fd(io_, io_->Open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (!fd) return false;
    std::string text = df.Text();
    ok = io_->WriteAll(fd.Get(), text.data(), text.size()) && io_->Fsync(fd.Get()) == 0;
    ok = fd.Close() && ok;
    if (ok) held = Lock();
    if (!held) {
      io_->Unlink(temp);
      return false;
    }
    std::string now;
    bool unchanged = create || (ReadWholeFile(DfPath(base), now) && now == before);
    ok = unchanged && io_->Rename(temp, DfPath(base)) == 0;
    if (ok) index_.Put(base, df);
    held.unlock();
    if (ok) return true;
    io_->Unlink(temp);
    if (unchanged) return false;
  }
  return false;
}

TOneBox::TInPlace TOneBox::FlipStatusLocked(const std::string& base, TStatus status, TStatus& old,
                                            TStoreFd& record) {
  TStoreFd fd(io_, io_->Open(DfPath(base), O_RDWR, 0));
  if (!fd) return TInPlace::kFailed;
  std::string text;
  TDf df;
  bool ok = ReadAll(fd.Get(), text) && df.Parse(text);
  old = df.Status;
  if (ok && df.Status != status) {
    const char digit = StatusDigit(status);
    if (!StatusIsOneDigit(text) || digit == 0) return TInPlace::kReplace;
    ok = io_->PWrite(fd.Get(), &digit, 1, 0) == 1;
  }
  if (!ok) return TInPlace::kFailed;
  index_.Change(base, [status](TDf& entry) { entry.Status = status; });
  record = std::move(fd);
  return TInPlace::kDone;
}

bool TOneBox::ChangeStatus(const std::string& base, TStatus status) {
  TGuard held = Lock();
  if (!held) return false;
  TStatus old = TStatus::kStoring;
  TStoreFd record;
  const TInPlace flipped = FlipStatusLocked(base, status, old, record);
  held.unlock();
  bool ok;
  if (flipped == TInPlace::kReplace) {
    ok = ReplaceDf(base, [status](TDf& df) {
      df.Status = status;
      return true;
    });
  } else {
    if (flipped == TInPlace::kFailed) return false;
    // Synced without the lock, and only for a copy being committed: a queue
    // entry in either of its other states is ready again after a crash.
    ok = old != TStatus::kStoring || io_->Fdatasync(record.Get()) == 0;
    ok = record.Close() && ok;
  }
  if (ok) Changed();
  return ok;
}

bool TOneBox::DeleteMailLocked(const std::string& base) {
  index_.Erase(base);
  bool removed = io_->Unlink(DfPath(base)) == 0;
  io_->Unlink(MfPath(base));
  if (kind_ == TBoxKind::kQueue) io_->Unlink(ErPath(base));
  return removed;
}

bool TOneBox::WriteDf(const std::string& base, const TDf& df) {
  return ReplaceDf(
      base,
      [&df](TDf& record) {
        record = df;
        return true;
      },
      true);
}

bool TOneBox::ReadDf(const std::string& base, TDf& df) {
  TGuard held = Lock();
  return held && ReadDfLocked(base, df);
}

bool TOneBox::CopyInto(const std::string& from, int out, long long& size) {
  // Reads change nothing on disk: the plain system calls.
  TStoreFd in(&TStoreIo::System(), ::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  char buffer[32767];
  for (;;) {
    ssize_t n = ::read(in.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!io_->WriteAll(out, buffer, static_cast<size_t>(n))) return false;
    size += n;
  }
}

TSaveResult TOneBox::StoreText(TMailStamper* stamper, int reserved, const std::string& sourcePath,
                               bool stamp, TDf& df) {
  long long size = 0;
  if (!stamp) {
    if (!CopyInto(sourcePath, reserved, size)) return kIoError;
  } else {
    bool written = true;
    TMailStamper::TWrite write = [&](const char* data, size_t length) {
      written = written && io_->WriteAll(reserved, data, length);
      if (written) size += static_cast<long long>(length);
      return written;
    };
    TStamped stamped;
    const bool made =
        stamper && stamper->StampMail(df, sourcePath, kind_ == TBoxKind::kUser, write, stamped);
    if (!written) return kIoError;
    if (!made) return kError;
    df.Id = stamped.LongId;
  }
  if (size > 0x7fffffff) return kIoError;
  io_->StartWrite(reserved);
  df.Size = static_cast<int>(size);
  return kSaved;
}

TSaveResult TOneBox::SaveMail(unsigned thread, TMailStamper* stamper, std::string& outBase,
                              const std::string& sourcePath, bool stamp, TDf& df) {
  std::string idText = df.ShortId();
  outBase.clear();
  TSaveResult result;
  if (!io_->MakeDirs(dir_)) {
    if (log_) log_->Write(TOneLog::kError, thread, Format("Folder ERROR [%s]", dir_.c_str()));
    result = kIoError;
  } else {
    std::string base;
    TPending copy;
    result = WriteCopy(stamper, sourcePath, stamp, df, base, copy);
    if (result == kSaved) result = AddPending(base, copy);
    if (result == kSaved) {
      outBase = base;
    } else {
      DropPending(copy);  // our own files: no lock needed
    }
  }
  if (log_) {
    const char* state = result == kSaved
                            ? (kind_ == TBoxKind::kUser ? "Local User Saved" : "Mail Queue Saved")
                        : result == kBusy    ? "Error(MAIL-BOX BUSY)"
                        : result == kIoError ? "Erroe(IO Error)"
                                             : "Error";
    log_->Write(
        TOneLog::kNormal, thread,
        Format("MAILBOX host=%s[%s] from=<%s> to=<%s> id=%s size=%d state=%s", df.Host.c_str(),
               df.Addr.c_str(), df.From.c_str(), df.To.c_str(), idText.c_str(), df.Size, state));
  }
  return result;
}

TSaveResult TOneBox::WriteCopy(TMailStamper* stamper, const std::string& sourcePath, bool stamp,
                               TDf& df, std::string& base, TPending& copy) {
  // Unnamed files get their inodes without holding the directory, for
  // which every create, link and rename in the box waits; the box lock
  // covers the choice of the name only, so that copies into one box are
  // written side by side.
  bool busy = false;
  const std::shared_ptr<TUnnamedStock> stock = Stock();
  copy.Text = stock->Take();
  if (copy.Text) {
    // The name is given at the commit, whose exclusive link settles a name
    // taken meanwhile by another program.
    if (ClaimName(base, busy, [](const std::string&) { return 0; }) < 0)
      return busy ? kBusy : kIoError;
  } else if (errno == EOPNOTSUPP) {
    copy.Text = TStoreFd(io_, ClaimName(base, busy, [this](const std::string& name) {
                           return io_->Open(MtPath(name), O_WRONLY | O_CREAT | O_EXCL, 0600);
                         }));
    if (!copy.Text) return busy ? kBusy : kIoError;
    copy.TextTemp = MtPath(base);
  } else {
    return kIoError;
  }
  TSaveResult result = StoreText(stamper, copy.Text.Get(), sourcePath, stamp, df);
  if (result != kSaved) return result;
  copy.Df = df;
  if (copy.Df.Status == TStatus::kStoring) copy.Df.Status = TStatus::kReady;
  if (copy.TextTemp.empty()) {
    copy.Record = stock->Take();
  } else {
    copy.Record = TStoreFd(io_, io_->Open(DtPath(base), O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (copy.Record) copy.RecordTemp = DtPath(base);
  }
  if (!copy.Record || !WriteRecord(copy.Record.Get(), copy.Df)) return kIoError;
  return kSaved;
}

std::shared_ptr<TUnnamedStock> TOneBox::Stock() {
  std::lock_guard<std::mutex> guard(stockLock_);
  if (!stock_ || stock_->Dir() != dir_) stock_ = std::make_shared<TUnnamedStock>(io_, dir_);
  return stock_;
}

TSaveResult TOneBox::AddPending(const std::string& base, TPending& copy) {
  TGuard held = Lock();
  if (!held) return kBusy;
  pending_[base] = std::move(copy);
  copy = TPending{};
  return kSaved;
}

bool TOneBox::TakePending(const std::string& base, TPending& copy) {
  TGuard held = Lock(true);
  if (!held) return false;
  auto entry = pending_.find(base);
  if (entry == pending_.end()) return false;
  copy = std::move(entry->second);
  pending_.erase(entry);
  return true;
}

void TOneBox::DropPending(TPending& copy) {
  copy.Text.Close();
  copy.Record.Close();
  if (!copy.TextTemp.empty()) io_->Unlink(copy.TextTemp);
  if (!copy.RecordTemp.empty()) io_->Unlink(copy.RecordTemp);
  copy = TPending{};
}

bool TOneBox::NamePendingLocked(const std::string& base, TPending& copy) {
  auto name = [this](const TStoreFd& fd, std::string& temp, const std::string& path) {
    if (temp.empty()) return io_->Link(fd.Get(), path) == 0;
    if (io_->Rename(temp, path) != 0) return false;
    temp.clear();
    return true;
  };
  // The record first: a message file without a record is never a copy this
  // program left unfinished, and a record whose text a crash kept from its
  // name goes at the next start.
  if (!name(copy.Record, copy.RecordTemp, DfPath(base))) return false;
  if (!name(copy.Text, copy.TextTemp, MfPath(base))) {
    io_->Unlink(DfPath(base));
    return false;
  }
  index_.Put(base, copy.Df);
  return true;
}

bool TOneBox::DeleteMail(const std::string& base, bool duringStop) {
  TGuard held = Lock(duringStop);
  if (!held) return false;
  auto pending = pending_.find(base);
  if (pending != pending_.end()) {
    TPending copy = std::move(pending->second);
    pending_.erase(pending);
    held.unlock();
    DropPending(copy);
    return true;
  }
  index_.Erase(base);
  index_.Removing(base, true);
  held.unlock();
  // An unlink can wait long on the disk's journal: the record goes without
  // holding up the box, a listing meanwhile takes it for gone.
  bool removed = io_->Unlink(DfPath(base)) == 0;
  index_.Removing(base, false);
  // Without its record the message is listed no more, and a base name is
  // never given out twice: the text goes after it. The last error goes
  // after the record (see SetLastError).
  io_->Unlink(MfPath(base));
  if (kind_ == TBoxKind::kQueue) io_->Unlink(ErPath(base));
  if (removed) Changed();
  return removed;
}

bool TOneBox::RemoveMessages(const std::vector<std::string>& bases) {
  bool removed = true;
  for (const std::string& base : bases) removed = DeleteMail(base, true) && removed;
  return dirSync_.Sync(io_, dir_) && removed;
}

uint64_t TOneBox::Watch(TWatch watch) {
  std::lock_guard guard(watchLock_);
  watches_[nextWatch_] = std::move(watch);
  return nextWatch_++;
}

void TOneBox::Unwatch(uint64_t id) {
  std::lock_guard guard(watchLock_);
  watches_.erase(id);
}

void TOneBox::Changed() {
  ++generation_;
  std::lock_guard guard(watchLock_);
  for (const auto& [id, watch] : watches_) watch();
}

TUserFolders& TOneBox::Folders() {
  std::lock_guard guard(stateLock_);
  if (!folders_) folders_ = std::make_unique<TUserFolders>(*this, life_, log_, io_);
  return *folders_;
}

TFolderState& TOneBox::State() {
  std::lock_guard guard(stateLock_);
  if (!state_) state_ = std::make_unique<TFolderState>(*this, io_);
  return *state_;
}

bool TOneBox::RemoveDelivered(const std::string& base) {
  const bool removed = DeleteMail(base, true);
  return dirSync_.Sync(io_, dir_) && removed;
}

bool TOneBox::SetReady(const std::string& base) {
  TGuard held = Lock();
  if (!held) return false;
  const bool pending = pending_.find(base) != pending_.end();
  held.unlock();
  if (!pending) return ChangeStatus(base, TStatus::kReady);
  TSavedCopies copy;
  copy.Add(this, base);
  return copy.Commit();
}

bool TOneBox::SetSending(const std::string& base) { return ChangeStatus(base, TStatus::kSending); }

TOneBox::TInPlace TOneBox::CountTryInPlace(const std::string& base, int& tries) {
  TGuard held = Lock();
  if (!held) return TInPlace::kFailed;
  TStoreFd fd(io_, io_->Open(DfPath(base), O_RDWR, 0));
  std::string text;
  TDf df;
  if (!fd || !ReadAll(fd.Get(), text) || !df.Parse(text)) return TInPlace::kFailed;
  df.Tries += 1;
  df.TryTime = io_->Now();
  const std::string after = df.Text();
  auto change = SmallChange(text, after);
  if (!change) return TInPlace::kReplace;
  const auto [from, to] = *change;
  const ssize_t size = static_cast<ssize_t>(to - from);
  if (size != 0 && io_->PWrite(fd.Get(), after.data() + from, to - from, from) != size)
    return TInPlace::kFailed;
  tries = df.Tries;
  index_.Put(base, df);
  return TInPlace::kDone;
}

bool TOneBox::CountTry(unsigned thread, const std::string& base) {
  int tries = 0;
  const TInPlace inPlace = CountTryInPlace(base, tries);
  bool ok =
      inPlace == TInPlace::kDone || (inPlace == TInPlace::kReplace && ReplaceDf(base, [&](TDf& df) {
                                       tries = df.Tries += 1;
                                       df.TryTime = io_->Now();
                                       return true;
                                     }));
  if (ok && log_)
    log_->Write(TOneLog::kNormal, thread,
                Format("MAIL-BOX raise numerical value of a counter (%d)", tries));
  return ok;
}

int TOneBox::GetMList(std::vector<TMList>& list, bool all, int max) {
  TGuard held = Lock();
  if (!held) return 0;
  index_.Refresh(dir_, [this](const std::string& base, TDf& df) { return ReadDfLocked(base, df); });
  int count = 0;
  for (const auto& [base, df] : index_.Records()) {
    if (count >= max) break;
    if (all || df.Status == TStatus::kReady) {
      list.push_back(TMList{base, df});
      ++count;
    }
  }
  // A copy not yet committed has no name in the box; it shows as being
  // stored, which its record on disk will never say.
  for (auto entry = pending_.begin(); all && entry != pending_.end() && count < max;
       ++entry, ++count) {
    list.push_back(TMList{entry->first, entry->second.Df});
    list.back().Df.Status = TStatus::kStoring;
  }
  return count;
}

std::string TOneBox::Pass() const {
  std::lock_guard<std::mutex> guard(passLock_);
  return pass_;
}

void TOneBox::SetPass(const std::string& pass) {
  std::lock_guard<std::mutex> guard(passLock_);
  pass_ = pass;
}

bool TOneBox::SetLastError(const std::string& base, std::string_view reason) {
  const std::string line = ErrorLine(reason) + "\r\n";
  // The same reason again (a destination still down): nothing to write.
  std::string kept;
  if (ReadWholeFile(ErPath(base), kept) && kept == line) return FileExists(DfPath(base));
  // One attempt of an entry runs at a time: the temporary name is its own.
  const std::string temp = dir_ + "ET_" + base;
  TStoreFd fd(io_, io_->Open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (!fd) return false;
  bool ok = io_->WriteAll(fd.Get(), line.data(), line.size());
  ok = fd.Close() && ok;
  if (!ok || io_->Rename(temp, ErPath(base)) != 0) {
    io_->Unlink(temp);
    return false;
  }
  // A removal (here or by another program) takes the record before the
  // error file: either it comes after this check and takes the new file,
  // or the record is seen gone here.
  if (FileExists(DfPath(base))) return true;
  io_->Unlink(ErPath(base));
  return false;
}

std::string TOneBox::LastError(const std::string& base) const {
  std::string text;
  if (!ReadWholeFile(ErPath(base), text)) return {};
  // Also what another program put there reaches a terminal only as text.
  return ErrorLine(std::string_view(text).substr(0, text.find_first_of("\r\n")));
}

bool TOneBox::MailPath(const std::string& base, std::string& path) const {
  path = MfPath(base);
  return FileExists(path);
}

bool TOneBox::LoginLock(bool on) {
  std::string path = dir_ + "LOGIN";
  if (!on) return io_->Unlink(path) == 0;
  if (!io_->MakeDirs(dir_)) return false;
  return static_cast<bool>(TStoreFd(io_, io_->Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600)));
}

// ---- TBoxList ----

TBoxList::TBoxList(TLifetime* life, TOneLog* log, TStoreIo* io)
    : life_(life), log_(log), io_(io ? io : &TStoreIo::System()) {}

TOneBox* TBoxList::AddBox(const std::string& name, const std::string& pass, TBoxKind kind,
                          const std::string& dir) {
  TOneBox* box = nullptr;
  for (auto& b : boxes_) {
    if (b->name_ == name) box = b.get();
  }
  if (!box) {
    boxes_.push_back(std::make_unique<TOneBox>(life_, log_, io_));
    box = boxes_.back().get();
    box->list_ = this;
  }
  box->life_ = life_;
  box->log_ = log_;
  box->kind_ = kind;
  box->name_ = name;
  box->SetPass(pass);
  box->dir_ = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  return box;
}

TOneBox* TBoxList::FindBox(const std::string& name) const {
  for (auto& b : boxes_) {
    if (::strcasecmp(b->name_.c_str(), name.c_str()) == 0) return b.get();
  }
  return nullptr;
}

}  // namespace pelmar
