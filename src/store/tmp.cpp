// Temporary message files: name choice under the allocator's lock, writes
// through the store's file operations.
#include "store/tmp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "foundation/format.h"
#include "store/storeio.h"

namespace pelmar {

namespace {
// Hands out files for message texts in two forms: named files in the tmp directory, and reusable
// unnamed spools reached by a /proc/self/fd path. CreateSpool falls back to CreateTmp, and
// ReleaseSpool takes a path from either, telling them apart by a lookup in busySpools_. The
// counter and both spool lists are used under lock_.
constexpr const char kBase32[] = "0123456789abcdefghijklmnopqrstuv";
constexpr const char kFirstChars[] = "0abcdefghijklmnopqrstuvwxyz";
}  // namespace

TTmpFile::TTmpFile(TStoreIo* io, int fd, std::string path, bool trim)
    : io_(io), fd_(fd), path_(std::move(path)), trim_(trim) {}

TTmpFile::~TTmpFile() { Close(); }

bool TTmpFile::Write(const void* data, size_t size) {
  if (fd_ < 0 || !io_->WriteAll(fd_, data, size)) return false;
  size_ += static_cast<long long>(size);
  return true;
}

bool TTmpFile::Close() {
  if (fd_ < 0) return false;
  int fd = fd_;
  // Cleared before the close, so that the destructor's call after an explicit Close does not close
  // the descriptor twice.
  fd_ = -1;
  // A reused spool still holds its previous text. If that had 5000 bytes and this one has 1200,
  // the cut drops the 3800 old bytes that would otherwise follow the new text.
  const bool trimmed = !trim_ || ::ftruncate(fd, static_cast<off_t>(size_)) == 0;
  return io_->Close(fd) == 0 && trimmed;
}

TTmp::TTmp(const std::string& dataDir, TStoreIo* io) : io_(io ? io : &TStoreIo::System()) {
  dir_ = dataDir;
  if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
  dir_ += "tmp/";
  io_->MakeDirs(dir_);
}

std::unique_ptr<TTmpFile> TTmp::CreateTmp(std::string& path) {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::string prefix = Format("MF_%9.9u", static_cast<unsigned>(random() % 1000000000u));
  std::lock_guard<std::mutex> guard(lock_);
  // The six characters count on per allocator; the exclusive create settles
  // a name that is taken after all (another process, a leftover file).
  for (int attempt = 0; attempt < 1000; ++attempt) {
    unsigned v = counter_++;
    std::string name = prefix;
    // The counter is split into mixed digits, the first of base 27 and the others of base 32.
    // Counter 28 leaves 28 % 27 = 1, an 'a', then 28 / 27 = 1, a '1', so the name ends in
    // "a1.000".
    name += kFirstChars[v % 27];
    v /= 27;
    name += kBase32[v & 31];
    name += '.';
    name += kBase32[(v >> 5) & 31];
    name += kBase32[(v >> 10) & 31];
    name += kBase32[(v >> 15) & 31];
    std::string candidate = dir_ + name;
    int fd = io_->Open(candidate, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      path = candidate;
      return std::make_unique<TTmpFile>(io_, fd, candidate);
    }
    // Only a taken name is worth another try; a missing directory or a full disk would fail the
    // same way each time.
    if (errno != EEXIST) break;
  }
  path.clear();
  return nullptr;
}

TTmp::~TTmp() { CloseSpools(); }

int TTmp::TakeSpool() {
  // Without its directory the allocator makes no files, kept ones included.
  struct stat st;
  if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!idleSpools_.empty()) {
      const int spool = idleSpools_.back();
      idleSpools_.pop_back();
      return spool;
    }
  }
  return io_->OpenUnnamed(dir_);
}

std::unique_ptr<TTmpFile> TTmp::CreateSpool(std::string& path) {
  const int spool = TakeSpool();
  if (spool < 0) return CreateTmp(path);
  // The session's handle is a file description of its own, at offset 0;
  // the kept one only holds the file.
  std::string name = "/proc/self/fd/" + std::to_string(spool);
  const int fd = io_->Open(name, O_RDWR, 0);
  if (fd < 0) {
    io_->Close(spool);
    return CreateTmp(path);
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The kept descriptor stays open while this entry exists, so its number, and with it the path
    // used as key, can't come up for a second spool.
    busySpools_[name] = spool;
  }
  path = name;
  return std::make_unique<TTmpFile>(io_, fd, std::move(name), true);
}

// The TTmpFile must be closed before its path is released: a spool put back here can go to another
// session at once, and a late Close would still cut the shared file.
void TTmp::ReleaseSpool(std::string& path) {
  if (path.empty()) return;
  int spool = -1;
  std::unique_lock<std::mutex> guard(lock_);
  auto busy = busySpools_.find(path);
  if (busy != busySpools_.end()) {
    spool = busy->second;
    busySpools_.erase(busy);
  }
  guard.unlock();
  if (spool < 0) {
    // A path not listed as a busy spool is taken for a named file and removed from disk.
    io_->Unlink(path);
  } else {
    guard.lock();
    const bool keep = idleSpools_.size() < kKeptSpools;
    if (keep) idleSpools_.push_back(spool);
    guard.unlock();
    if (!keep) io_->Close(spool);
  }
  path.clear();
}

void TTmp::CloseSpools() {
  std::lock_guard<std::mutex> guard(lock_);
  for (int spool : idleSpools_) io_->Close(spool);
  for (auto& busy : busySpools_) io_->Close(busy.second);
  idleSpools_.clear();
  busySpools_.clear();
}

void TTmp::RemoveAll() {
  // Spools have no directory entry, so the listing below would not find them.
  CloseSpools();
  if (DIR* dir = ::opendir(dir_.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") io_->Unlink(dir_ + name);
    }
    ::closedir(dir);
  }
  ::rmdir(dir_.c_str());
}

}  // namespace pelmar
