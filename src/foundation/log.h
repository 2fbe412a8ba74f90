// The log: one sink for the whole process (`TLog`) and one channel per server
// family (`TOneLog`, mail and DNS) with its own detail level and file naming.
//
//   TLog::WriteLine(path, thread, text): appends one formatted line to the
//     file and to the screen lines, if any. Never fails for the caller: a file
//     that can't be opened or written loses that file line only.
//   TLog::CopyErrors(): from now on, lines of level 1 (errors and warnings)
//     also go to standard error (WriteStandardError), so that a service
//     manager's journal holds them; the files are written as before.
//   TOneLog::Write(level, thread, text): writes when the channel's level is
//     at least `level` (1 errors, 2 events, 3 connections, 4 protocol trace),
//     into the file named from the base path, the file type and the date.
//
// Lines of concurrent writers are never mixed, in the file or on the screen,
// whatever the state of the alive flag.
#pragma once

#include <atomic>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/lifetime.h"

namespace pelmar {

// The line list of a log view (the main window's). The log calls it with its
// own lock held, from any thread: an implementation must not wait for the
// window thread (post the line to it instead) and must answer Count() with
// the lines it holds or has been handed.
class TLogScreen {
 public:
  virtual ~TLogScreen() = default;
  virtual int Count() const = 0;
  virtual void Clear() = 0;
  virtual bool Append(const std::string& line) = 0;
};

// Number of the calling thread as printed in log lines (the kernel thread id).
unsigned CurrentThreadNumber();

// "[YYYY/MM/DD hh:mm:ss][nnnnnnnnn] text" for the given local time; control
// bytes of the text other than TAB are shown as "\xHH".
std::string FormatLogLine(const std::tm& local, unsigned thread, std::string_view text);

// The priorities of the journal (those of syslog).
enum class TPriority { kError = 3, kWarning = 4, kInfo = 6 };

// Writes one UTF-8 line to standard error, whole. When standard error is the
// journal's stream (systemd names it in JOURNAL_STREAM) the line begins with
// its priority ("<3>"), which the journal files it by, and is dropped rather
// than waited for while the journal takes nothing; elsewhere (a terminal, a
// file) it is written as it is.
void WriteStandardError(TPriority priority, std::string_view utf8);

class TLog {
 public:
  static constexpr int kScreenLimit = 300;

  // `screen` may be null (service mode); it is not owned. Without `files`
  // lines go to the screen only (a check of the settings files).
  TLog(TLifetime* life, TLogScreen* screen, int screenLimit = kScreenLimit, bool files = true);
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;

  void WriteLine(const std::string& path, unsigned thread, std::string_view text);
  // The same with the local time of writing given by the caller; `error`
  // marks a line of level 1.
  void WriteLine(const std::string& path, unsigned thread, std::string_view text,
                 const std::tm& local, bool error = false);
  void CopyErrors() { copyErrors_ = true; }

  TLifetime* Life() const { return life_; }

 private:
  void WriteFile(const std::string& path, const std::string& line);
  void WriteScreen(const std::string& line);
  void WriteError(std::string_view text, const std::string& line);

  int screenLimit_;
  bool files_;
  std::atomic<bool> copyErrors_{false};
  TLogScreen* screen_;
  TLifetime* life_;
  std::mutex lock_;
};

class TOneLog {
 public:
  // Levels of the texts written through a channel.
  enum : int { kNone = 0, kError = 1, kNormal = 2, kDebug = 3, kTrace = 4 };

  // `basePath` is the directory followed by the family name ("mail", "dns").
  TOneLog(TLog* log, std::string basePath, int level, int fileType);

  void Write(int level, unsigned thread, std::string_view text);
  // The same for the calling thread.
  void Write(int level, std::string_view text);
  // printf-style text for the calling thread; formats only when it is written.
  void Writef(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  bool Enabled(int level) const { return level_ >= level && level_ > 0; }
  // The file a line written at local time `local` goes to.
  std::string FileName(const std::tm& local) const;

  TLog* Log() const { return log_; }
  const std::string& BasePath() const { return basePath_; }
  int Level() const { return level_; }
  int FileType() const { return fileType_; }

 private:
  TLog* log_;
  std::string basePath_;
  int level_;
  int fileType_;
};

}  // namespace pelmar
