// `TTmp`: the allocator of temporary message files (data directory + "tmp/"),
// in which messages are assembled before they are stored; and `TTmpFile`,
// one open temporary file.
//
//   TTmp(dataDir, io): creates the directory with its parents.
//   CreateTmp(path): a new, empty file with a unique name ("MF_" + nine
//     random digits + six unique characters), opened for reading and writing;
//     null when the file can't be created.
//   CreateSpool(path) / ReleaseSpool(path): the file a session receives a
//     message into. It has no name in the directory: an unnamed file of it
//     (reached by `path`, which names the open file), kept open by the
//     allocator and written over by the next message once it is released,
//     so that a busy server neither creates nor frees an inode per message
//     (a file system that won't soon reuse a freed inode makes every new
//     file slower to create). Closing the handle ends the file where its
//     writes end. It is never emptied to nothing: a file system may take a
//     file emptied and written again for one replaced and write it out at
//     every close. Where the system has no unnamed files it is a
//     file of CreateTmp, removed at its release. ReleaseSpool clears `path`.
//   TTmpFile::Write: false on a short or failed write (the disk is full or
//     failing); the caller then drops the message. Close() closes the handle;
//     the file itself stays until its owner removes it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

class TStoreIo;

class TTmpFile {
 public:
  // With `trim`, Close() also cuts the file to what was written through
  // this handle (a spool file reused for a shorter message).
  TTmpFile(TStoreIo* io, int fd, std::string path, bool trim = false);
  ~TTmpFile();
  TTmpFile(const TTmpFile&) = delete;
  TTmpFile& operator=(const TTmpFile&) = delete;

  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }
  // Bytes written so far through Write.
  long long Size() const { return size_; }
  bool Write(const void* data, size_t size);
  bool Write(std::string_view text) { return Write(text.data(), text.size()); }
  // True when the handle was open and closed without error.
  bool Close();

 private:
  TStoreIo* io_;
  int fd_;
  std::string path_;
  bool trim_;
  long long size_ = 0;
};

class TTmp {
 public:
  // `io` may be null for the plain system calls; it is not owned.
  explicit TTmp(const std::string& dataDir, TStoreIo* io = nullptr);
  ~TTmp();
  TTmp(const TTmp&) = delete;
  TTmp& operator=(const TTmp&) = delete;

  const std::string& Dir() const { return dir_; }  // ends in '/'
  TStoreIo* Io() const { return io_; }
  std::unique_ptr<TTmpFile> CreateTmp(std::string& path);
  std::unique_ptr<TTmpFile> CreateSpool(std::string& path);
  void ReleaseSpool(std::string& path);
  // Spool files kept open for reuse at most.
  static constexpr size_t kKeptSpools = 64;
  // Removes every file of the directory and the directory itself (at exit).
  void RemoveAll();

 private:
  std::string dir_;
  TStoreIo* io_;
  // An unnamed file of the directory, idle or new; -1 when there is none.
  int TakeSpool();
  void CloseSpools();

  std::mutex lock_;
  unsigned counter_ = 0;
  // Open unnamed spool files (under the lock): idle ones, and those in use
  // by the path they were handed out with.
  std::vector<int> idleSpools_;
  std::map<std::string, int> busySpools_;
};

}  // namespace pelmar
