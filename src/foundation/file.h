// `TFile`: a buffered line file for the settings and list files.
//
// Read mode hands out lines that end in a single LF whether the file ended
// them with CR LF or LF; write mode turns every LF of the text into CR LF.
// A missing file is created empty by a read, so readers fall back to their
// defaults. Write mode builds the new content in a temporary file beside the
// target and puts it in place only when everything was written and synced:
// readers see the old or the new content, never a mix, and a failed write
// leaves the old file untouched. A write holds the `TFileLock` of the file from
// its open to its close, so two writers of one file take turns.
//
//   Ok(): false after a failed open, read or write; then every operation
//     does nothing.
//   ReadLine(dest, capacity) / ReadLine(line, capacity): one line, or a piece
//     of capacity - 1 bytes of a longer one; 0 / false at the end of the file
//     and always in write mode.
//   LineNumber(): the number (from 1) of the line the last read belongs to;
//     the pieces of a long line share its number.
//   WriteText(text): characters of `text` consumed (0 in read mode).
//   Close(): write mode: writes the rest, syncs and replaces the target; true
//     when the new content is in place. Called by the destructor.
//
// RewriteLines(path, privateFile, edit): one read-modify-write under the
//   file's lock: reads every line (each with its LF, a line longer than a
//   read comes in pieces), lets `edit` change them and writes them back.
//   False, with the file as it was, when the lock, the read or the write
//   failed or `edit` returned false.
// CopyTextFile(source, destination): copies the source line by line, every
// line ending in CR LF in the copy; false when the copy is not complete.
// InDataDir(dataDir, path): a folder or file of the settings, taken
//   relative to the data directory when it is relative (the service starts
//   in '/', so the working directory means nothing); an absolute or empty
//   path as it is.
// WriteAll(fd, data, size): writes all `size` bytes, going on after a signal
// or a short write; false when a write fails (errno tells why).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

class TFileLock;

class TFile {
 public:
  enum TMode : int { kRead = 0, kWrite = 1 };
  // Buffer sizes the system uses.
  static constexpr int kSmallBuffer = 1024;
  static constexpr int kLargeBuffer = 32767;
  // Capacity of a line read from a settings or list file.
  static constexpr int kLineCapacity = 32766;

  // `privateFile`: the file holds passwords; it is created and rewritten
  // readable and writable by the running account only.
  TFile(const std::string& path, int bufferSize, int mode, bool privateFile = false);
  ~TFile();
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  bool Ok() const { return ok_; }
  int ReadLine(char* dest, int capacity);
  bool ReadLine(std::string& line, int capacity = kLineCapacity);
  int LineNumber() const { return lineNumber_; }
  int WriteText(std::string_view text);
  bool Close();

 private:
  bool OpenRead();
  bool OpenWrite();
  bool Fill();
  bool Flush();

  bool ok_ = false;
  int mode_;
  std::string path_;
  std::string tempPath_;
  bool private_;
  int fd_ = -1;
  std::unique_ptr<TFileLock> lock_;  // write mode
  std::vector<char> buffer_;
  int fill_ = 0;
  int position_ = 0;
  int lineNumber_ = 0;
  bool lineEnded_ = true;  // the last piece read ended its line
};

bool RewriteLines(const std::string& path, bool privateFile,
                  const std::function<bool(std::vector<std::string>& lines)>& edit);
bool CopyTextFile(const std::string& source, const std::string& destination);
std::string InDataDir(const std::string& dataDir, const std::string& path);
bool WriteAll(int fd, const char* data, size_t size);

}  // namespace pelmar
