// `TFile`: buffered line reading and CR LF writing through a replacing copy.
#include "foundation/file.h"

#include "foundation/filelock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace pelmar {

namespace {

constexpr int kOpenTries = 10;

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void SyncDirectory(const std::string& path) {
  int fd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

TFile::TFile(const std::string& path, int bufferSize, int mode, bool privateFile)
    : mode_(mode), path_(path), private_(privateFile) {
  if (bufferSize < 1) bufferSize = kSmallBuffer;
  buffer_.assign(static_cast<size_t>(bufferSize), '\0');
  ok_ = mode_ == kWrite ? OpenWrite() : OpenRead();
  if (ok_ && mode_ == kRead) Fill();
}

TFile::~TFile() { Close(); }

bool TFile::OpenRead() {
  const mode_t perm = private_ ? 0600 : 0644;
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0 && errno == ENOENT) fd_ = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, perm);
  return fd_ >= 0;
}

// The copy keeps the mode of the file it replaces; files with passwords are
// always 0600. A symbolic link keeps pointing at the file: the copy replaces
// the file it names.
bool TFile::OpenWrite() {
  lock_ = std::make_unique<TFileLock>(path_);
  if (!lock_->Locked()) return false;
  if (char* target = ::realpath(path_.c_str(), nullptr)) {
    path_ = target;
    std::free(target);
  }
  mode_t perm = 0644;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) perm = st.st_mode & 07777;
  if (private_) perm = 0600;
  for (int i = 0; i < kOpenTries; ++i) {
    std::string temp = path_ + ".XXXXXX";
    fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd_ >= 0) {
      tempPath_ = temp;
      ::fchmod(fd_, perm);
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

bool TFile::Fill() {
  position_ = 0;
  fill_ = 0;
  while (true) {
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok_ = false;
      return false;
    }
    fill_ = static_cast<int>(n);
    return n > 0;
  }
}

// Takes the line from the buffer in runs up to its LF, so a caller that
// keeps its string pays no more than the bytes of the line.
bool TFile::ReadLine(std::string& line, int capacity) {
  line.clear();
  if (!ok_ || mode_ != kRead || capacity < 2) return false;
  const size_t limit = static_cast<size_t>(capacity) - 1;
  while (line.size() < limit) {
    if (position_ >= fill_ && !Fill()) break;
    const char* start = buffer_.data() + position_;
    size_t avail = std::min(static_cast<size_t>(fill_ - position_), limit - line.size());
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
    size_t take = lf ? static_cast<size_t>(lf - start) + 1 : avail;
    line.append(start, take);
    position_ += static_cast<int>(take);
    if (lf) {
      // CR LF becomes LF; a CR anywhere else stays.
      if (line.size() >= 2 && line[line.size() - 2] == '\r') line.erase(line.size() - 2, 1);
      break;
    }
  }
  if (line.empty()) return false;
  if (lineEnded_) ++lineNumber_;
  lineEnded_ = line.back() == '\n';
  return true;
}

int TFile::ReadLine(char* dest, int capacity) {
  if (capacity < 1) return 0;
  std::string line;
  ReadLine(line, capacity);
  std::memcpy(dest, line.data(), line.size());
  dest[line.size()] = '\0';
  return static_cast<int>(line.size());
}

bool TFile::Flush() {
  if (fill_ == 0) return true;
  if (!WriteAll(fd_, buffer_.data(), static_cast<size_t>(fill_))) ok_ = false;
  fill_ = 0;
  return ok_;
}

int TFile::WriteText(std::string_view text) {
  if (!ok_ || mode_ != kWrite) return 0;
  const int size = static_cast<int>(buffer_.size());
  int consumed = 0;
  for (char c : text) {
    // A LF needs room for the CR in front of it.
    if (fill_ + (c == '\n' ? 2 : 1) > size && !Flush()) return consumed;
    if (c == '\n') buffer_[static_cast<size_t>(fill_++)] = '\r';
    buffer_[static_cast<size_t>(fill_++)] = c;
    ++consumed;
  }
  return consumed;
}

bool TFile::Close() {
  if (fd_ < 0) return false;
  bool placed = false;
  if (mode_ == kWrite) {
    bool written = ok_ && Flush() && ::fsync(fd_) == 0;
    written = ::close(fd_) == 0 && written;
    if (written) placed = ::rename(tempPath_.c_str(), path_.c_str()) == 0;
    if (placed) SyncDirectory(path_);
    else ::unlink(tempPath_.c_str());
    lock_.reset();
  } else {
    ::close(fd_);
    placed = ok_;
  }
  fd_ = -1;
  ok_ = false;
  return placed;
}

std::string InDataDir(const std::string& dataDir, const std::string& path) {
  if (path.empty() || path.front() == '/' || dataDir.empty()) return path;
  return dataDir.back() == '/' ? dataDir + path : dataDir + "/" + path;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool RewriteLines(const std::string& path, bool privateFile,
                  const std::function<bool(std::vector<std::string>& lines)>& edit) {
  TFileLock lock(path);
  if (!lock.Locked()) return false;
  std::vector<std::string> lines;
  {
    TFile in(path, TFile::kLargeBuffer, TFile::kRead, privateFile);
    std::string line;
    while (in.ReadLine(line, TFile::kLineCapacity)) lines.push_back(line);
    // A read that failed half-way must not write back half a file.
    if (!in.Ok()) return false;
  }
  if (!edit(lines)) return false;
  TFile out(path, TFile::kLargeBuffer, TFile::kWrite, privateFile);
  for (const std::string& line : lines)
    if (out.WriteText(line) != static_cast<int>(line.size())) return false;
  return out.Close();
}

// Lines are copied piece by piece, so a line of any length comes through
// whole; only its line end changes.
bool CopyTextFile(const std::string& source, const std::string& destination) {
  TFile in(source, TFile::kLargeBuffer, TFile::kRead);
  if (!in.Ok()) return false;
  TFile out(destination, TFile::kLargeBuffer, TFile::kWrite);
  std::string piece;
  while (in.ReadLine(piece, TFile::kLineCapacity))
    if (out.WriteText(piece) != static_cast<int>(piece.size())) return false;
  return in.Ok() && out.Close();
}

}  // namespace pelmar
