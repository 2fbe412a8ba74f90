// `TStoreIo`: the file operations through which the mail store writes.
//
// Every write, sync, rename and removal the store makes (mailboxes, queue,
// temporary message files) goes through one of these, so that a test can put
// a disk in between that fails the n-th write or sync and check that nothing
// torn or half-committed is left behind. The default operations are the
// plain system calls; each returns what the system call returns (-1 with
// errno set on failure). Reads and directory listings are not routed here:
// a failing read changes nothing on disk.
//
//   System(): the shared instance with the plain system calls.
//   WriteAll(fd, data, size): loops over Write() until everything is written.
//   SyncDir(dir): opens the directory and Fsync()s it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace pelmar {

class TStoreIo {
 public:
  virtual ~TStoreIo() = default;

  virtual int Open(const std::string& path, int flags, mode_t mode);
  virtual ssize_t Write(int fd, const void* data, size_t size);
  virtual ssize_t PWrite(int fd, const void* data, size_t size, off_t offset);
  virtual int Fsync(int fd);
  // Makes the data of a file durable whose size and blocks are settled (a
  // byte changed in place): no wait for the file's time stamps.
  virtual int Fdatasync(int fd);
  // Starts writing the file's data to disk without waiting: a later sync
  // of the file or of its directory then finds the work done.
  virtual void StartWrite(int fd);
  virtual int Close(int fd);
  virtual int Rename(const std::string& from, const std::string& to);
  // Gives the unnamed file open as `fd` (see OpenUnnamed) the name
  // `to`; fails with EEXIST when that name is taken.
  virtual int Link(int fd, const std::string& to);
  virtual int Unlink(const std::string& path);
  virtual int MkDir(const std::string& path, mode_t mode);
  // Seconds since 1970: the store's clock (names, arrival and try times).
  virtual double Now();
  // How many unnamed files a box keeps made ahead (see TUnnamedStock).
  virtual size_t KeptUnnamed();

  // A new file without a name in `dir` (O_TMPFILE), open for reading and
  // writing; -1 with EOPNOTSUPP where the system has none or can't name
  // one later (no /proc).
  int OpenUnnamed(const std::string& dir);
  bool WriteAll(int fd, const void* data, size_t size);
  bool SyncDir(const std::string& dir);
  // Creates the directory with all missing parents; true when it exists.
  bool MakeDirs(const std::string& dir);

  static TStoreIo& System();
};

}  // namespace pelmar
