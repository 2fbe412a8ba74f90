// `TTmp`: the allocator of temporary message files (data directory + "tmp/"),
// in which messages are assembled before they are stored; and `TTmpFile`,
// one open temporary file.
//
//   TTmp(life, dataDir, io): creates the directory with its parents.
//   CreateTmp(path): a new, empty file with a unique name ("MF_" + nine
//     random digits + six unique characters), opened for reading and writing;
//     null when the file can't be created.
//   TTmpFile::Write: false on a short or failed write (the disk is full or
//     failing); the caller then drops the message. Close() closes the handle;
//     the file itself stays until its owner removes it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace pelmar {

class TStoreIo;

class TTmpFile {
 public:
  TTmpFile(TStoreIo* io, int fd, std::string path);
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
  long long size_ = 0;
};

class TTmp {
 public:
  // `io` may be null for the plain system calls; it is not owned.
  TTmp(std::atomic<int>* life, const std::string& dataDir, TStoreIo* io = nullptr);
  TTmp(const TTmp&) = delete;
  TTmp& operator=(const TTmp&) = delete;

  const std::string& Dir() const { return dir_; }  // ends in '/'
  TStoreIo* Io() const { return io_; }
  std::unique_ptr<TTmpFile> CreateTmp(std::string& path);
  // Removes every file of the directory and the directory itself (at exit).
  void RemoveAll();

 private:
  std::atomic<int>* life_;
  std::string dir_;
  TStoreIo* io_;
  std::mutex lock_;
  unsigned counter_ = 0;
};

}  // namespace pelmar
