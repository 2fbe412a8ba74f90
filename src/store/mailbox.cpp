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
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "foundation/date.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "foundation/jobgroup.h"
#include "store/commitmark.h"
#include "store/storefile.h"
#include "store/storeio.h"
#include "store/unnamedstock.h"

namespace pelmar {

namespace {

constexpr int kDfLines = 12;
// What a disk writes whole: a change in place stays within it.
constexpr size_t kSectorBytes = 512;
constexpr const char kBase32[] = "0123456789abcdefghijklmnopqrstuv";
constexpr const char kFirstChars[] = "0abcdefghijklmnopqrstuvwxyz";
constexpr unsigned kFirstCount = sizeof(kFirstChars) - 1;  // 27
constexpr unsigned kPidSpace = 1u << 20;                   // four base-32 digits

std::string OneLine(const std::string& text) {
  std::string line = text;
  std::replace(line.begin(), line.end(), '\r', ' ');
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

// A last error as kept: control bytes as blanks, at most kMaxErrorBytes.
std::string ErrorLine(std::string_view reason) {
  std::string line(reason.substr(0, TOneBox::kMaxErrorBytes));
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return line;
}

// Whether the record's status is one digit, so that a change of status is
// a change of one byte in place.
bool OneByteStatus(const std::string& text) {
  return text.size() > 1 && text[1] == '\r' && text[0] >= '0' && text[0] <= '9';
}

// The bytes [from, to) in which `after` differs from `before`, when the two
// have the same length and the change lies within the first disk sector
// (a disk writes a sector whole, so a crash leaves one or the other).
std::optional<std::pair<size_t, size_t>> SmallChange(const std::string& before,
                                                     const std::string& after) {
  if (before.size() != after.size()) return std::nullopt;
  const auto first = std::mismatch(before.begin(), before.end(), after.begin());
  if (first.first == before.end()) return std::make_pair(size_t{0}, size_t{0});
  const auto last = std::mismatch(before.rbegin(), before.rend(), after.rbegin());
  const size_t from = static_cast<size_t>(first.first - before.begin());
  const size_t to = before.size() - static_cast<size_t>(last.first - before.rbegin());
  if (to > kSectorBytes) return std::nullopt;
  return std::make_pair(from, to);
}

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

// ---- TDf ----

TDf TDf::Create(std::string from, std::string to, std::string host, std::string addr,
                std::string date) {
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
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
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

TOneBox::TOneBox(std::atomic<int>* life, TOneLog* log, TStoreIo* io)
    : life_(life), log_(log), io_(io) {}

TOneBox::~TOneBox() {
  for (auto& [base, copy] : pending_) DropPending(copy);
}

std::string TOneBox::DfPath(const std::string& base) const { return dir_ + "DF_" + base; }
std::string TOneBox::MfPath(const std::string& base) const { return dir_ + "MF_" + base; }
std::string TOneBox::MtPath(const std::string& base) const { return dir_ + "MT_" + base; }
std::string TOneBox::DtPath(const std::string& base) const { return dir_ + "DT_" + base; }
std::string TOneBox::ErPath(const std::string& base) const { return dir_ + "ER_" + base; }

bool TOneBox::BoxLock(bool acquire, bool duringStop) {
  if (!acquire) {
    lock_.unlock();
    return true;
  }
  if (!TakeLock(duringStop)) return false;
  if (!scanned_) ScanLocked();
  return true;
}

bool TOneBox::TakeLock(bool duringStop) {
  using namespace std::chrono_literals;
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
  for (int tries = 0; tries < kNameTries && NextCandidateLocked(candidate); ++tries) {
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
    if (!BoxLock(true)) {
      busy = true;
      return -1;
    }
    bool named = NextCandidateLocked(base);
    BoxLock(false);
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
    if (!BoxLock(true)) return false;
    std::string before;
    TDf df;
    bool ok = ReadWholeFile(DfPath(base), before) && df.Parse(before);
    const std::string temp = Format("%sDT_%s.%u", dir_.c_str(), base.c_str(), ++tempNext_);
    BoxLock(false);
    if (!ok && !create) return false;
    if (!change(df)) return false;
    int fd = io_->Open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    std::string text = df.Text();
    ok = io_->WriteAll(fd, text.data(), text.size()) && io_->Fsync(fd) == 0;
    ok = io_->Close(fd) == 0 && ok;
    if (!ok || !BoxLock(true)) {
      io_->Unlink(temp);
      return false;
    }
    std::string now;
    bool unchanged = create || (ReadWholeFile(DfPath(base), now) && now == before);
    ok = unchanged && io_->Rename(temp, DfPath(base)) == 0;
    if (ok) index_[base] = df;
    BoxLock(false);
    if (ok) return true;
    io_->Unlink(temp);
    if (unchanged) return false;
  }
  return false;
}
void TOneBox::Indexed(const std::string& base, const std::function<void(TDf&)>& change) {
  auto entry = index_.find(base);
  if (entry != index_.end()) change(entry->second);
}

int TOneBox::FlipStatusLocked(const std::string& base, int status, int& old) {
  int fd = io_->Open(DfPath(base), O_RDWR, 0);
  if (fd < 0) return kFlipFailed;
  std::string text;
  TDf df;
  bool ok = ReadAll(fd, text) && df.Parse(text);
  old = df.Status;
  if (ok && df.Status != status) {
    if (!OneByteStatus(text) || status < 0 || status > 9) {
      io_->Close(fd);
      return kFlipReplace;
    }
    const char digit = static_cast<char>('0' + status);
    ok = io_->PWrite(fd, &digit, 1, 0) == 1;
  }
  if (!ok) {
    io_->Close(fd);
    return kFlipFailed;
  }
  Indexed(base, [status](TDf& entry) { entry.Status = status; });
  return fd;
}

bool TOneBox::ChangeStatus(const std::string& base, int status) {
  if (!BoxLock(true)) return false;
  int old = -1;
  int fd = FlipStatusLocked(base, status, old);
  BoxLock(false);
  if (fd == kFlipReplace) {
    return ReplaceDf(base, [status](TDf& df) {
      df.Status = status;
      return true;
    });
  }
  if (fd < 0) return false;
  // Synced without the lock, and only for a copy being committed: a queue
  // entry in either of its other states is ready again after a crash.
  bool ok = old != 0 || io_->Fdatasync(fd) == 0;
  return io_->Close(fd) == 0 && ok;
}

bool TOneBox::DeleteMailLocked(const std::string& base) {
  index_.erase(base);
  bool removed = io_->Unlink(DfPath(base)) == 0;
  io_->Unlink(MfPath(base));
  if (local_ == 0) io_->Unlink(ErPath(base));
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
  if (!BoxLock(true)) return false;
  bool ok = ReadDfLocked(base, df);
  BoxLock(false);
  return ok;
}

bool TOneBox::CopyInto(const std::string& from, int out, long long& size) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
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
    size += n;
  }
  ::close(in);
  return ok;
}

int TOneBox::StoreText(TMailStamper* stamper, int reserved, const std::string& sourcePath,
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
    const bool made = stamper && stamper->StampMail(df, sourcePath, local_ == 1, write, stamped);
    if (!written) return kIoError;
    if (!made) return kError;
    df.Id = stamped.LongId;
  }
  if (size > 0x7fffffff) return kIoError;
  io_->StartWrite(reserved);
  df.Size = static_cast<int>(size);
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
    const char* state = result == kSaved  ? (local_ == 1 ? "Local User Saved" : "Mail Queue Saved")
                        : result == kBusy ? "Error(MAIL-BOX BUSY)"
                        : result == kIoError ? "Erroe(IO Error)"
                                             : "Error";
    log_->Write(
        TOneLog::kNormal, thread,
        Format("MAILBOX host=%s[%s] from=<%s> to=<%s> id=%s size=%d state=%s", df.Host.c_str(),
               df.Addr.c_str(), df.From.c_str(), df.To.c_str(), idText.c_str(), df.Size, state));
  }
  return result;
}

int TOneBox::WriteCopy(TMailStamper* stamper, const std::string& sourcePath, bool stamp, TDf& df,
                       std::string& base, TPending& copy) {
  // Unnamed files get their inodes without holding the directory, for
  // which every create, link and rename in the box waits; the box lock
  // covers the choice of the name only, so that copies into one box are
  // written side by side.
  bool busy = false;
  const std::shared_ptr<TUnnamedStock> stock = Stock();
  copy.Text = stock->Take();
  if (copy.Text >= 0) {
    // The name is given at the commit, whose exclusive link settles a name
    // taken meanwhile by another program.
    if (ClaimName(base, busy, [](const std::string&) { return 0; }) < 0)
      return busy ? kBusy : kIoError;
  } else if (errno == EOPNOTSUPP) {
    copy.Text = ClaimName(base, busy, [this](const std::string& name) {
      return io_->Open(MtPath(name), O_WRONLY | O_CREAT | O_EXCL, 0600);
    });
    if (copy.Text < 0) return busy ? kBusy : kIoError;
    copy.TextTemp = MtPath(base);
  } else {
    return kIoError;
  }
  int result = StoreText(stamper, copy.Text, sourcePath, stamp, df);
  if (result != kSaved) return result;
  copy.Df = df;
  if (copy.Df.Status == 0) copy.Df.Status = 1;
  if (copy.TextTemp.empty()) {
    copy.Record = stock->Take();
  } else {
    copy.Record = io_->Open(DtPath(base), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (copy.Record >= 0) copy.RecordTemp = DtPath(base);
  }
  if (copy.Record < 0 || !WriteRecord(copy.Record, copy.Df)) return kIoError;
  return kSaved;
}

std::shared_ptr<TUnnamedStock> TOneBox::Stock() {
  std::lock_guard<std::mutex> guard(stockLock_);
  if (!stock_ || stock_->Dir() != dir_) stock_ = std::make_shared<TUnnamedStock>(io_, dir_);
  return stock_;
}

int TOneBox::AddPending(const std::string& base, TPending& copy) {
  if (!BoxLock(true)) return kBusy;
  pending_[base] = std::move(copy);
  copy = TPending{};
  BoxLock(false);
  return kSaved;
}

bool TOneBox::TakePending(const std::string& base, TPending& copy) {
  if (!BoxLock(true, true)) return false;
  auto entry = pending_.find(base);
  const bool found = entry != pending_.end();
  if (found) {
    copy = std::move(entry->second);
    pending_.erase(entry);
  }
  BoxLock(false);
  return found;
}

void TOneBox::DropPending(TPending& copy) {
  if (copy.Text >= 0) io_->Close(copy.Text);
  if (copy.Record >= 0) io_->Close(copy.Record);
  if (!copy.TextTemp.empty()) io_->Unlink(copy.TextTemp);
  if (!copy.RecordTemp.empty()) io_->Unlink(copy.RecordTemp);
  copy = TPending{};
}

bool TOneBox::NamePendingLocked(const std::string& base, TPending& copy) {
  auto name = [this](int fd, std::string& temp, const std::string& path) {
    if (temp.empty()) return io_->Link(fd, path) == 0;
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
  index_[base] = copy.Df;
  return true;
}

bool TOneBox::DeleteMail(const std::string& base, bool duringStop) {
  if (!BoxLock(true, duringStop)) return false;
  auto pending = pending_.find(base);
  if (pending != pending_.end()) {
    TPending copy = std::move(pending->second);
    pending_.erase(pending);
    BoxLock(false);
    DropPending(copy);
    return true;
  }
  index_.erase(base);
  Removing(base, true);
  BoxLock(false);
  // An unlink can wait long on the disk's journal: the record goes without
  // holding up the box, a listing meanwhile takes it for gone.
  bool removed = io_->Unlink(DfPath(base)) == 0;
  Removing(base, false);
  // Without its record the message is listed no more, and a base name is
  // never given out twice: the text goes after it. The last error goes
  // after the record (see SetLastError).
  io_->Unlink(MfPath(base));
  if (local_ == 0) io_->Unlink(ErPath(base));
  return removed;
}

bool TOneBox::RemoveDelivered(const std::string& base) {
  const bool removed = DeleteMail(base, true);
  return dirSync_.Sync(io_, dir_) && removed;
}

bool TOneBox::SetReady(const std::string& base) {
  if (!BoxLock(true)) return false;
  const bool pending = pending_.find(base) != pending_.end();
  BoxLock(false);
  if (!pending) return ChangeStatus(base, 1);
  TSavedCopies copy;
  copy.Add(this, base);
  return copy.Commit();
}

bool TOneBox::SetSending(const std::string& base) { return ChangeStatus(base, 2); }

int TOneBox::CountTryInPlace(const std::string& base, int& tries) {
  if (!BoxLock(true)) return kFlipFailed;
  int result = kFlipFailed;
  int fd = io_->Open(DfPath(base), O_RDWR, 0);
  std::string text;
  TDf df;
  if (fd >= 0 && ReadAll(fd, text) && df.Parse(text)) {
    df.Tries += 1;
    df.TryTime = io_->Now();
    const std::string after = df.Text();
    result = kFlipReplace;
    if (auto change = SmallChange(text, after)) {
      const auto [from, to] = *change;
      const ssize_t size = static_cast<ssize_t>(to - from);
      if (size == 0 || io_->PWrite(fd, after.data() + from, to - from, from) == size) {
        result = 1;
        tries = df.Tries;
        index_[base] = df;
      } else {
        result = kFlipFailed;
      }
    }
  }
  if (fd >= 0) io_->Close(fd);
  BoxLock(false);
  return result;
}

bool TOneBox::CountTry(unsigned thread, const std::string& base) {
  int tries = 0;
  const int inPlace = CountTryInPlace(base, tries);
  bool ok = inPlace == 1 || (inPlace == kFlipReplace && ReplaceDf(base, [&](TDf& df) {
                               tries = df.Tries += 1;
                               df.TryTime = io_->Now();
                               return true;
                             }));
  if (ok && log_)
    log_->Write(TOneLog::kNormal, thread,
                Format("MAIL-BOX raise numerical value of a counter (%d)", tries));
  return ok;
}

TOneBox::TNames TOneBox::ListNames() {
  TNames names;
  DIR* dir = ::opendir(dir_.c_str());
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() <= 3 || name[2] != '_') continue;
    std::string_view prefix = name.substr(0, 3);
    std::string base(name.substr(3));
    if (prefix == "DF_") {
      names.Records.push_back(std::move(base));
    } else if (prefix == "MF_") {
      names.Texts.push_back(std::move(base));
    } else if (prefix == "ER_") {
      names.Errors.push_back(std::move(base));
    } else if (prefix == "DT_" || prefix == "MT_" || prefix == "ET_") {
      names.Unfinished.emplace_back(name);
    }
  }
  ::closedir(dir);
  // Base names begin with the time they were stored: name order is arrival order.
  std::sort(names.Records.begin(), names.Records.end());
  std::sort(names.Texts.begin(), names.Texts.end());
  return names;
}

int TOneBox::ScanLocked() {
  const bool recover = recover_;
  recover_ = false;
  index_.clear();
  scanned_ = true;
  MarkSeen();
  auto logLine = [&](int level, const char* text, const std::string& path) {
    if (log_) log_->Write(level, recoverThread_, Format(text, path.c_str()));
  };
  int removed = 0;
  if (recover && list_) removed += list_->ResolveMarks(recoverThread_);
  TNames names = ListNames();
  const double now = io_->Now();
  // Temporary records and message texts in the making are this program's
  // own: present only while a record is replaced or a copy is stored.
  if (recover) {
    for (const std::string& name : names.Unfinished) io_->Unlink(dir_ + name);
  }
  for (const std::string& base : names.Records) {
    if (recover && life_ && life_->load() == 0) {
      // A stop: the recovery is done at the next start.
      index_.clear();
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
    if (recover && df.Status == 0 && now - df.ArriveTime > recoverAge_) {
      // A complete record still being stored is a copy never committed.
      if (DeleteMailLocked(base)) {
        logLine(TOneLog::kNormal, "MAIL-BOX removed incomplete message [%s]", dir_ + base);
        ++removed;
      }
      continue;
    }
    // A queue entry whose delivery a crash cut off is tried again; left
    // unsynced, it is made ready again at the next start too.
    if (recover && local_ == 0 && df.Status == 2) {
      int old = 2;
      int fd = FlipStatusLocked(base, 1, old);
      if (fd >= 0 && io_->Close(fd) == 0) df.Status = 1;
    }
    index_.emplace_hint(index_.end(), base, std::move(df));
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

void TOneBox::MarkSeen() {
  struct stat st;
  seenMtime_ = ::stat(dir_.c_str(), &st) == 0 ? st.st_mtim : timespec{};
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  seenAt_ = now;
}

void TOneBox::Removing(const std::string& base, bool on) {
  std::lock_guard<std::mutex> guard(removingLock_);
  if (on) {
    removing_.insert(base);
  } else {
    removing_.erase(base);
  }
}

bool TOneBox::BeingRemoved(std::string_view base) {
  std::lock_guard<std::mutex> guard(removingLock_);
  return removing_.find(base) != removing_.end();
}

void TOneBox::RefreshLocked() {
  struct stat st;
  if (::stat(dir_.c_str(), &st) != 0) return;
  // The directory is unchanged since it was last read, and that reading
  // came well after its last change (time stamps are coarse): the index
  // holds every record. Changes made here keep the index up to date; this
  // finds records added or removed by hand.
  const timespec& m = st.st_mtim;
  if (m.tv_sec == seenMtime_.tv_sec && m.tv_nsec == seenMtime_.tv_nsec &&
      seenAt_.tv_sec > m.tv_sec + 1)
    return;
  MarkSeen();
  if (IndexMatchesDirectory()) return;
  TNames names = ListNames();
  auto entry = index_.begin();
  for (const std::string& base : names.Records) {
    while (entry != index_.end() && entry->first < base) entry = index_.erase(entry);
    if (entry != index_.end() && entry->first == base) {
      ++entry;
      continue;
    }
    if (BeingRemoved(base)) continue;
    TDf df;
    if (ReadDfLocked(base, df)) index_.emplace_hint(entry, base, std::move(df));
  }
  index_.erase(entry, index_.end());
}

bool TOneBox::IndexMatchesDirectory() {
  // Usually each record is known already: one pass over the names, no sort.
  DIR* dir = ::opendir(dir_.c_str());
  if (!dir) return index_.empty();
  size_t known = 0;
  bool unknown = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() <= 3 || name.compare(0, 3, "DF_") != 0) continue;
    if (index_.find(name.substr(3)) == index_.end() && !BeingRemoved(name.substr(3))) {
      unknown = true;
      break;
    }
    ++known;
  }
  ::closedir(dir);
  return !unknown && known == index_.size();
}

int TOneBox::GetMList(std::vector<TMList>& list, bool all, int max) {
  if (!BoxLock(true)) return 0;
  RefreshLocked();
  int count = 0;
  for (const auto& [base, df] : index_) {
    if (count >= max) break;
    if (all || df.Status == 1) {
      list.push_back(TMList{base, df});
      ++count;
    }
  }
  // A copy not yet committed has no name in the box; it shows as being
  // stored, which its record on disk will never say.
  for (auto entry = pending_.begin(); all && entry != pending_.end() && count < max;
       ++entry, ++count) {
    list.push_back(TMList{entry->first, entry->second.Df});
    list.back().Df.Status = 0;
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

bool TOneBox::SetLastError(const std::string& base, std::string_view reason) {
  const std::string line = ErrorLine(reason) + "\r\n";
  // The same reason again (a destination still down): nothing to write.
  std::string kept;
  if (ReadWholeFile(ErPath(base), kept) && kept == line) return FileExists(DfPath(base));
  // One attempt of an entry runs at a time: the temporary name is its own.
  const std::string temp = dir_ + "ET_" + base;
  int fd = io_->Open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = io_->WriteAll(fd, line.data(), line.size());
  ok = io_->Close(fd) == 0 && ok;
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
  int fd = io_->Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  io_->Close(fd);
  return true;
}

void TOneBox::RecoverAtFirstScan(unsigned thread, double maxAge) {
  if (list_) list_->MarksDue();
  std::lock_guard<std::timed_mutex> guard(lock_);
  recover_ = true;
  scanned_ = false;
  recoverThread_ = thread;
  recoverAge_ = maxAge;
}

bool TOneBox::Scan() {
  if (!BoxLock(true)) return false;
  BoxLock(false);
  return true;
}

int TOneBox::Recover(unsigned thread, double maxAge) {
  RecoverAtFirstScan(thread, maxAge);
  if (!TakeLock(false)) return 0;
  int removed = ScanLocked();
  BoxLock(false);
  return removed;
}

// ---- TSavedCopies ----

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
  // them together (see TCommitMark).
  std::vector<std::function<bool()>> syncs;
  for (size_t i = 0; ok && i < copies_.size(); ++i) {
    TStoreIo* io = copies_[i].Box->io_;
    for (int fd : {files[i].Text, files[i].Record})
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
      const int fd = first->Stock()->Take();
      return (fd >= 0 || errno == EOPNOTSUPP) && mark.Write(io, fd);
    });
  }
  ok = ok && AllAtOnce(syncs);
  // 2. Under the locks of all boxes the copies get their names one after
  // the other.
  std::set<TOneBox*> boxes;  // ordered: locks are taken in one order
  for (const TSavedCopy& copy : copies_) boxes.insert(copy.Box);
  std::vector<TOneBox*> locked;
  for (TOneBox* box : boxes) {
    if (!ok) break;
    ok = box->BoxLock(true);
    if (ok) locked.push_back(box);
  }
  size_t named = 0;
  while (ok && named < copies_.size()) {
    ok = copies_[named].Box->NamePendingLocked(copies_[named].Base, files[named]);
    if (ok) ++named;
  }
  for (TOneBox* box : locked) box->BoxLock(false);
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
  return ok;
}

void TSavedCopies::Discard() {
  // A stop ends the sessions whose messages are discarded here.
  for (const TSavedCopy& copy : copies_) copy.Box->DeleteMail(copy.Base, true);
  copies_.clear();
}

// ---- TBoxList ----

TBoxList::TBoxList(std::atomic<int>* life, TOneLog* log, TStoreIo* io)
    : life_(life), log_(log), io_(io ? io : &TStoreIo::System()) {}

TOneBox* TBoxList::AddBox(const std::string& name, const std::string& pass, int local,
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
  box->local_ = local;
  box->name_ = name;
  box->SetPass(pass);
  box->dir_ = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  return box;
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

TOneBox* TBoxList::FindBox(const std::string& name) const {
  for (auto& b : boxes_) {
    if (::strcasecmp(b->name_.c_str(), name.c_str()) == 0) return b.get();
  }
  return nullptr;
}

}  // namespace pelmar
