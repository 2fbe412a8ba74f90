// Mailboxes and the queue: records, box lock, storing, listing, committing.
#include "store/mailbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>

#include "foundation/date.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "store/storeio.h"

namespace pelmar {

namespace {

constexpr int kDfLines = 12;
constexpr const char kBase32[] = "0123456789abcdefghijklmnopqrstuv";
constexpr const char kFirstChars[] = "0abcdefghijklmnopqrstuvwxyz";
constexpr unsigned kFirstCount = sizeof(kFirstChars) - 1;  // 27
constexpr unsigned kPidSpace = 1u << 20;                    // four base-32 digits

std::string OneLine(const std::string& text) {
  std::string line = text;
  std::replace(line.begin(), line.end(), '\r', ' ');
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

bool ReadAll(int fd, std::string& text) {
  text.clear();
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  }
  return n == 0;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ReadAll(fd, text);
  ::close(fd);
  return ok;
}

// Whether the record's status is one digit, so that a change of status is
// a change of one byte in place.
bool OneByteStatus(const std::string& text) {
  return text.size() > 1 && text[1] == '\r' && text[0] >= '0' && text[0] <= '9';
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Opens a file and syncs it: makes data written through another handle durable.
bool SyncFile(TStoreIo* io, const std::string& path) {
  int fd = io->Open(path, O_RDONLY, 0);
  if (fd < 0) return false;
  bool ok = io->Fsync(fd) == 0;
  return io->Close(fd) == 0 && ok;
}

}  // namespace

// ---- TDf ----

TDf TDf::Create(std::string from, std::string to, std::string host, std::string addr, std::string date) {
  TDf df;
  df.ArriveTime = TStoreIo::System().Now();
  df.From = std::move(from);
  df.To = std::move(to);
  df.Host = std::move(host);
  df.Addr = std::move(addr);
  df.Date = std::move(date);
  if (df.Date.empty()) Rfc822Date(df.Date, static_cast<std::time_t>(df.ArriveTime));
  return df;
}

std::string TDf::Text() const {
  return Format("%d\r\n%d\r\n%.0f\r\n%d\r\n%.0f\r\n", Status, Tries, TryTime, Bounce, ArriveTime) +
         OneLine(From) + "\r\n" + OneLine(To) + "\r\n" + OneLine(Host) + "\r\n" + OneLine(Addr) +
         "\r\n" + OneLine(Date) + "\r\n" + Format("%d\r\n", Size) + OneLine(Id) + "\r\n";
}

bool TDf::Parse(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size() && static_cast<int>(lines.size()) < kDfLines) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (static_cast<int>(lines.size()) < kDfLines) return false;
  Status = std::atoi(lines[0].c_str());
  Tries = std::atoi(lines[1].c_str());
  TryTime = std::strtod(lines[2].c_str(), nullptr);
  Bounce = std::atoi(lines[3].c_str());
  ArriveTime = std::strtod(lines[4].c_str(), nullptr);
  From = lines[5];
  To = lines[6];
  Host = lines[7];
  Addr = lines[8];
  Date = lines[9];
  Size = std::atoi(lines[10].c_str());
  Id = lines[11];
  return true;
}

std::string TDf::ShortId() const { return Id.substr(0, Id.find('$')); }

// ---- TOneBox ----

TOneBox::TOneBox(std::atomic<int>* life, TOneLog* log, TStoreIo* io) : life_(life), log_(log), io_(io) {}

std::string TOneBox::DfPath(const std::string& base) const { return dir_ + "DF_" + base; }
std::string TOneBox::MfPath(const std::string& base) const { return dir_ + "MF_" + base; }
std::string TOneBox::MtPath(const std::string& base) const { return dir_ + "MT_" + base; }

bool TOneBox::BoxLock(bool acquire, bool duringStop) {
  using namespace std::chrono_literals;
  if (!acquire) {
    lock_.unlock();
    return true;
  }
  for (int tries = 0; tries < lockTries_; ++tries) {
    if (lock_.try_lock_for(1ms)) return true;
    if (!duringStop && life_ && life_->load() == 0) return false;
    // The pause between tries is itself a wait for the lock: a free lock is
    // taken at once.
    if (lock_.try_lock_for(10ms)) return true;
  }
  return false;
}

bool TOneBox::NextCandidateLocked(std::string& base) {
  double now = io_->Now();
  if (now != nameSecond_) {
    nameSecond_ = now;
    nameNext_ = 0;
  }
  if (nameNext_ >= kFirstCount * kPidSpace) return false;
  // The first 27 names of a second carry the process number; later ones
  // count on from it, so a busy box is not limited to 27 messages a second.
  const unsigned pid = static_cast<unsigned>(::getpid());
  unsigned v = (pid + nameNext_ / kFirstCount) % kPidSpace;
  base = Format("%10.0f", now);
  base += kFirstChars[nameNext_ % kFirstCount];
  base += kBase32[(v >> 15) & 31];
  base += '.';
  base += kBase32[(v >> 10) & 31];
  base += kBase32[(v >> 5) & 31];
  base += kBase32[v & 31];
  ++nameNext_;
  return true;
}

bool TOneBox::NewName(std::string& base) {
  std::string candidate;
  while (NextCandidateLocked(candidate)) {
    if (!Exists(MfPath(candidate)) && !Exists(DfPath(candidate))) {
      base = candidate;
      return true;
    }
  }
  return false;
}

int TOneBox::ReserveName(std::string& base, bool& busy) {
  busy = false;
  for (;;) {
    if (!BoxLock(true)) {
      busy = true;
      return -1;
    }
    bool named = NextCandidateLocked(base);
    BoxLock(false);
    if (!named) return -1;
    // The candidate is this thread's alone; the checks and the exclusive
    // create settle a name left from an earlier run.
    if (Exists(DfPath(base)) || Exists(MfPath(base))) continue;
    int fd = io_->Open(MtPath(base), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
}

bool TOneBox::ReadDfLocked(const std::string& base, TDf& df) {
  std::string text;
  return ReadWholeFile(DfPath(base), text) && df.Parse(text);
}

bool TOneBox::WriteNewDf(const std::string& base, const TDf& df) {
  int fd = io_->Open(DfPath(base), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::string text = df.Text();
  bool ok = io_->WriteAll(fd, text.data(), text.size());
  return io_->Close(fd) == 0 && ok;
}

bool TOneBox::ReplaceDfLocked(const std::string& base, const TDf& df) {
  std::string temp = dir_ + "DT_" + base;
  int fd = io_->Open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::string text = df.Text();
  bool ok = io_->WriteAll(fd, text.data(), text.size()) && io_->Fsync(fd) == 0;
  ok = io_->Close(fd) == 0 && ok;
  if (ok && io_->Rename(temp, DfPath(base)) == 0) return true;
  io_->Unlink(temp);
  return false;
}

bool TOneBox::SetStatusLocked(const std::string& base, int status, bool sync) {
  int fd = io_->Open(DfPath(base), O_RDWR, 0);
  if (fd < 0) return false;
  std::string text;
  TDf df;
  bool ok = ReadAll(fd, text) && df.Parse(text);
  if (ok && df.Status != status) {
    if (OneByteStatus(text) && status >= 0 && status <= 9) {
      const char digit = static_cast<char>('0' + status);
      ok = io_->PWrite(fd, &digit, 1, 0) == 1;
    } else {
      df.Status = status;
      ok = ReplaceDfLocked(base, df);  // synced, and `fd` is the old record now
      sync = false;
    }
  }
  ok = ok && (!sync || io_->Fsync(fd) == 0);
  return io_->Close(fd) == 0 && ok;
}

int TOneBox::OpenStatusLocked(const std::string& base) {
  int fd = io_->Open(DfPath(base), O_RDWR, 0);
  if (fd < 0) return -1;
  std::string text;
  TDf df;
  if (ReadAll(fd, text) && df.Parse(text) && OneByteStatus(text)) return fd;
  io_->Close(fd);
  return -1;
}

bool TOneBox::DeleteMailLocked(const std::string& base) {
  bool removed = io_->Unlink(DfPath(base)) == 0;
  io_->Unlink(MfPath(base));
  return removed;
}

void TOneBox::DropUnfinished(const std::string& base) {
  io_->Unlink(DfPath(base));
  io_->Unlink(MtPath(base));
  io_->Unlink(MfPath(base));
}

bool TOneBox::WriteDf(const std::string& base, const TDf& df) {
  if (!BoxLock(true)) return false;
  bool ok = ReplaceDfLocked(base, df);
  BoxLock(false);
  return ok;
}

bool TOneBox::ReadDf(const std::string& base, TDf& df) {
  if (!BoxLock(true)) return false;
  bool ok = ReadDfLocked(base, df);
  BoxLock(false);
  return ok;
}

bool TOneBox::CopyInto(const std::string& from, int out, int& size) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  long long total = 0;
  bool ok = true;
  char buffer[32767];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!io_->WriteAll(out, buffer, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
    total += n;
  }
  ::close(in);
  ok = ok && total <= 0x7fffffff && io_->Fsync(out) == 0;
  size = static_cast<int>(ok ? total : 0);
  return ok;
}

int TOneBox::StoreText(TMailStamper* stamper, const std::string& base, int reserved,
                       const std::string& sourcePath, bool stamp, TDf& df) {
  if (!stamp) {
    int size = 0;
    if (!CopyInto(sourcePath, reserved, size)) return kIoError;
    df.Size = size;
    return kSaved;
  }
  TStamped stamped;
  if (!stamper || !stamper->StampMail(df, sourcePath, local_ == 1, stamped)) return kError;
  bool stored = false;
  if (io_->Rename(stamped.Path, MtPath(base)) == 0) {
    stored = SyncFile(io_, MtPath(base));
  } else if (errno == EXDEV) {
    // The temporary directory is on another file system than the box.
    int size = 0;
    stored = CopyInto(stamped.Path, reserved, size);
  }
  io_->Unlink(stamped.Path);
  if (!stored) return kIoError;
  df.Size = stamped.Size;
  df.Id = stamped.LongId;
  return kSaved;
}

int TOneBox::SaveMail(unsigned thread, TMailStamper* stamper, std::string& outBase,
                      const std::string& sourcePath, bool stamp, TDf& df) {
  std::string idText = df.ShortId();
  outBase.clear();
  int result;
  if (!io_->MakeDirs(dir_)) {
    if (log_) log_->Write(TOneLog::kError, thread, Format("Folder ERROR [%s]", dir_.c_str()));
    result = kIoError;
  } else {
    // The lock covers the choice of the name only: the files of a copy in
    // the making are touched by nobody else, so copies into one box are
    // written side by side.
    std::string base;
    bool busy = false;
    int reserved = ReserveName(base, busy);
    if (reserved < 0) {
      result = busy ? kBusy : kIoError;
    } else {
      result = StoreText(stamper, base, reserved, sourcePath, stamp, df);
      if (io_->Close(reserved) != 0 && result == kSaved) result = kIoError;
      if (result == kSaved && !WriteNewDf(base, df)) result = kIoError;
      // The text gets its name after the record exists: a message file
      // without a record is never a copy this program left unfinished.
      if (result == kSaved && io_->Rename(MtPath(base), MfPath(base)) != 0) result = kIoError;
      if (result == kSaved) {
        outBase = base;
      } else {
        DropUnfinished(base);  // our own files: no lock needed
      }
    }
  }
  if (log_) {
    const char* state = result == kSaved  ? (local_ == 1 ? "Local User Saved" : "Mail Queue Saved")
                        : result == kBusy ? "Error(MAIL-BOX BUSY)"
                        : result == kIoError ? "Erroe(IO Error)"
                                             : "Error";
    log_->Write(TOneLog::kNormal, thread,
                Format("MAILBOX host=%s[%s] from=<%s> to=<%s> id=%s size=%d state=%s", df.Host.c_str(),
                       df.Addr.c_str(), df.From.c_str(), df.To.c_str(), idText.c_str(), df.Size, state));
  }
  return result;
}

bool TOneBox::DeleteMail(const std::string& base, bool duringStop) {
  if (!BoxLock(true, duringStop)) return false;
  bool removed = io_->Unlink(DfPath(base)) == 0;
  BoxLock(false);
  // Without its record the message is listed no more, and a base name is
  // never given out twice: the text goes without holding up the box.
  io_->Unlink(MfPath(base));
  return removed;
}

bool TOneBox::SetReady(const std::string& base) {
  // The message text was synced when it was saved; the directory entries
  // are made durable before the record says ready.
  if (!io_->SyncDir(dir_)) return false;
  if (!BoxLock(true)) return false;
  bool ok = SetStatusLocked(base, 1, true);
  BoxLock(false);
  return ok;
}

bool TOneBox::SetSending(const std::string& base) {
  // Not synced: after a crash a record in either state is ready again
  // (ResetSending at start).
  if (!BoxLock(true)) return false;
  bool ok = SetStatusLocked(base, 2, false);
  BoxLock(false);
  return ok;
}

bool TOneBox::CountTry(unsigned thread, const std::string& base) {
  if (!BoxLock(true)) return false;
  TDf df;
  bool ok = ReadDfLocked(base, df);
  if (ok) {
    df.Tries += 1;
    if (log_) log_->Write(TOneLog::kNormal, thread, Format("MAIL-BOX raise numerical value of a counter (%d)", df.Tries));
    df.TryTime = io_->Now();
    ok = ReplaceDfLocked(base, df);
  }
  BoxLock(false);
  return ok;
}

std::vector<std::string> TOneBox::ListBases(const char* prefix) {
  std::vector<std::string> bases;
  DIR* dir = ::opendir(dir_.c_str());
  if (!dir) return bases;
  size_t prefixLength = std::char_traits<char>::length(prefix);
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() > prefixLength && name.compare(0, prefixLength, prefix) == 0) {
      bases.push_back(name.substr(prefixLength));
    }
  }
  ::closedir(dir);
  // Base names begin with the time they were stored: name order is arrival order.
  std::sort(bases.begin(), bases.end());
  return bases;
}

int TOneBox::GetMList(std::vector<TMList>& list, bool all, int max) {
  if (!BoxLock(true)) return 0;
  int count = 0;
  for (const std::string& base : ListBases("DF_")) {
    if (count >= max) break;
    TDf df;
    if (ReadDfLocked(base, df) && (all || df.Status == 1)) {
      list.push_back(TMList{base, std::move(df)});
      ++count;
    }
  }
  BoxLock(false);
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

bool TOneBox::MailPath(const std::string& base, std::string& path) const {
  path = MfPath(base);
  return Exists(path);
}

bool TOneBox::LoginLock(bool on) {
  std::string path = dir_ + "LOGIN";
  if (!on) return io_->Unlink(path) == 0;
  if (!io_->MakeDirs(dir_)) return false;
  int fd = io_->Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  io_->Close(fd);
  return true;
}

int TOneBox::RemoveStale(unsigned thread, double maxAge) {
  if (!BoxLock(true)) return 0;
  const double now = io_->Now();
  auto logLine = [&](int level, const char* text, const std::string& path) {
    if (log_) log_->Write(level, thread, Format(text, path.c_str()));
  };
  int removed = 0;
  // Temporary records and message texts in the making are this program's
  // own: present only while a record is replaced or a copy is stored.
  for (const char* prefix : {"DT_", "MT_"}) {
    for (const std::string& name : ListBases(prefix)) io_->Unlink(dir_ + prefix + name);
  }
  std::set<std::string> records;
  for (const std::string& base : ListBases("DF_")) {
    records.insert(base);
    TDf df;
    if (!ReadDfLocked(base, df)) {
      // Cut short by a disk fault or by another program: accepted mail
      // this program can't read, kept with its message.
      logLine(TOneLog::kError, "MAIL-BOX ERROR unreadable record [%s]", DfPath(base));
      continue;
    }
    // A complete record still being stored is a copy never committed.
    if (df.Status == 0 && now - df.ArriveTime > maxAge && DeleteMailLocked(base)) {
      logLine(TOneLog::kNormal, "MAIL-BOX removed incomplete message [%s]", dir_ + base);
      ++removed;
    }
  }
  for (const std::string& base : ListBases("MF_")) {
    if (records.count(base) == 0) logLine(TOneLog::kError, "MAIL-BOX ERROR message without record [%s]", MfPath(base));
  }
  BoxLock(false);
  return removed;
}

int TOneBox::ResetSending() {
  if (!BoxLock(true)) return 0;
  int reset = 0;
  for (const std::string& base : ListBases("DF_")) {
    TDf df;
    if (ReadDfLocked(base, df) && df.Status == 2 && SetStatusLocked(base, 1, true)) ++reset;
  }
  BoxLock(false);
  return reset;
}

// ---- TSavedCopies ----

void TSavedCopies::Add(TOneBox* box, std::string base) { copies_.emplace_back(box, std::move(base)); }

bool TSavedCopies::Commit() {
  // 1. The message texts were synced when they were saved; the entries of
  // each box directory are made durable, once per box.
  bool ok = true;
  std::set<TOneBox*> boxes;  // ordered: locks are taken in one order
  for (auto& copy : copies_) boxes.insert(copy.first);
  for (TOneBox* box : boxes) ok = ok && box->io_->SyncDir(box->dir_);
  // 2. Under the locks of all boxes, every record is checked and opened;
  // then the status bytes turn ready one after the other, so that even a
  // killed process leaves all copies or none ready but for a moment of a
  // few system calls.
  std::vector<TOneBox*> locked;
  for (TOneBox* box : boxes) {
    if (!ok) break;
    ok = box->BoxLock(true);
    if (ok) locked.push_back(box);
  }
  std::vector<int> records;
  for (auto& [box, base] : copies_) {
    if (!ok) break;
    int fd = box->OpenStatusLocked(base);
    ok = fd >= 0;
    if (ok) records.push_back(fd);
  }
  const char ready = '1';
  for (size_t i = 0; ok && i < records.size(); ++i) {
    ok = copies_[i].first->io_->PWrite(records[i], &ready, 1, 0) == 1;
  }
  for (TOneBox* box : locked) box->BoxLock(false);
  // 3. The records are made durable.
  for (size_t i = 0; i < records.size(); ++i) {
    TStoreIo* io = copies_[i].first->io_;
    ok = ok && io->Fsync(records[i]) == 0;
    ok = io->Close(records[i]) == 0 && ok;
  }
  if (!ok) Discard();
  copies_.clear();
  return ok;
}

void TSavedCopies::Discard() {
  // A stop ends the sessions whose messages are discarded here.
  for (auto& [box, base] : copies_) box->DeleteMail(base, true);
  copies_.clear();
}

// ---- TBoxList ----

TBoxList::TBoxList(std::atomic<int>* life, TOneLog* log, TStoreIo* io)
    : life_(life), log_(log), io_(io ? io : &TStoreIo::System()) {}

TOneBox* TBoxList::AddBox(const std::string& name, const std::string& pass, int local, const std::string& dir) {
  TOneBox* box = nullptr;
  for (auto& b : boxes_) {
    if (b->name_ == name) box = b.get();
  }
  if (!box) {
    boxes_.push_back(std::make_unique<TOneBox>(life_, log_, io_));
    box = boxes_.back().get();
  }
  box->life_ = life_;
  box->log_ = log_;
  box->local_ = local;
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
