// Helpers of the store tests: a scratch directory, a disk that fails on
// request, a log that keeps its lines, a stamping stand-in, file helpers.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "foundation/logscreen.h"
#include "store/mailbox.h"
#include "store/storeio.h"
#include "store/tmp.h"

namespace pelmar::test {

// A fresh directory removed with everything in it at the end of the test.
class TScratchDir {
 public:
  TScratchDir() {
    char pattern[] = "/tmp/pelmar-store-XXXXXX";
    path_ = ::mkdtemp(pattern);
    path_ += '/';
  }
  ~TScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The store's file operations with a fixed clock, counted, and with one
// chosen operation failing: the `failAt`-th of all writes, syncs, renames,
// links and opens for writing (1-based; 0 fails none).
class TFaultIo : public TStoreIo {
 public:
  std::atomic<double> now{1700000000};
  std::atomic<int> failAt{0};
  std::atomic<int> count{0};
  std::atomic<int> fsyncs{0};
  std::atomic<int> dirSyncs{0};
  bool realSync = true;
  bool crossDevice = false;  // renames between directories fail as between file systems
  bool noUnnamed = false;    // unnamed files (O_TMPFILE) fail as on a file system without them
  size_t keptUnnamed = 0;    // none made ahead: every operation comes from the test's own calls

  bool Hit() {
    int n = ++count;
    if (n == failAt) {
      errno = EIO;
      return true;
    }
    return false;
  }
  int Open(const std::string& path, int flags, mode_t mode) override {
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT)) && Hit()) return -1;
    if ((flags & O_TMPFILE) == O_TMPFILE && noUnnamed) {
      errno = EOPNOTSUPP;
      return -1;
    }
    // O_TMPFILE holds the bits of O_DIRECTORY.
    if ((flags & O_TMPFILE) != O_TMPFILE && (flags & O_DIRECTORY)) ++dirSyncs;
    return TStoreIo::Open(path, flags, mode);
  }
  ssize_t Write(int fd, const void* data, size_t size) override {
    if (Hit()) return -1;
    return TStoreIo::Write(fd, data, size);
  }
  ssize_t PWrite(int fd, const void* data, size_t size, off_t offset) override {
    if (Hit()) return -1;
    return TStoreIo::PWrite(fd, data, size, offset);
  }
  int Fsync(int fd) override {
    if (Hit()) return -1;
    ++fsyncs;
    return realSync ? TStoreIo::Fsync(fd) : 0;
  }
  int Fdatasync(int fd) override {
    if (Hit()) return -1;
    ++fsyncs;
    return realSync ? TStoreIo::Fdatasync(fd) : 0;
  }
  int Rename(const std::string& from, const std::string& to) override {
    if (Hit()) return -1;
    auto folder = [](const std::string& path) { return path.substr(0, path.rfind('/')); };
    if (crossDevice && folder(from) != folder(to)) {
      errno = EXDEV;
      return -1;
    }
    return TStoreIo::Rename(from, to);
  }
  int Link(int fd, const std::string& to) override {
    if (Hit()) return -1;
    return TStoreIo::Link(fd, to);
  }
  double Now() override { return now; }
  size_t KeptUnnamed() override { return keptUnnamed; }
};

// A mail log at level 2 into the scratch directory, keeping its lines.
struct TTestLog {
  explicit TTestLog(TLifetime* life, const std::string& dir)
      : log(life, &lines, 100000), channel(&log, dir + "mail", TOneLog::kNormal, 0) {}
  pelmar::testing::TKeptScreen lines;
  TLog log;
  TOneLog channel;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Names in a directory that begin with `prefix`.
inline std::vector<std::string> FilesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// Stamping stand-in: puts two lines in front of the message, like the
// engine's stamping does.
class TLineStamper : public TMailStamper {
 public:
  bool fail = false;
  bool StampMail(const TDf& envelope, const std::string& sourcePath, bool userBox,
                 const TWrite& write, TStamped& out) override {
    if (fail) return false;
    std::string text = std::string(userBox ? "X-Box: user\r\n" : "X-Box: queue\r\n") +
                       "X-To: " + envelope.To + "\r\n" + ReadFile(sourcePath);
    if (!write(text.data(), text.size())) return false;
    out.ShortId = "pel12345";
    out.LongId = "pel12345$1700000000$0abcd";
    return true;
  }
};

}  // namespace pelmar::test
