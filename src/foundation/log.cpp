// The log sink and its channels.
#include "foundation/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/cp932.h"
#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/lifetime.h"

namespace pelmar {

unsigned CurrentThreadNumber() { return static_cast<unsigned>(::syscall(SYS_gettid)); }

// Texts carry what peers sent (command arguments, HELO names, names from DNS
// answers). A control byte other than TAB is written as "\xHH", so a text
// can neither end its line and forge the next one nor drive a terminal that
// shows the log. Shift-JIS never uses these bytes, so its text is untouched.
namespace {

void AppendShown(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  line.reserve(line.size() + text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0x20 && byte != 0x7F) || byte == '\t') {
      line += c;
    } else {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0x0F];
    }
  }
}

}  // namespace

std::string FormatLogLine(const std::tm& t, unsigned thread, std::string_view text) {
  std::string line = Format("[%4.4d/%2.2d/%2.2d %2.2d:%2.2d:%2.2d][%9.9u] ", t.tm_year + 1900,
                            t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, thread);
  AppendShown(line, text);
  return line;
}

namespace {

// Whether standard error is the journal's stream: systemd names that stream
// in JOURNAL_STREAM as "device:inode". Decided once; it never changes.
bool StandardErrorIsJournal() {
  static const bool journal = [] {
    const char* named = std::getenv("JOURNAL_STREAM");
    struct stat info {};
    if (named == nullptr || ::fstat(STDERR_FILENO, &info) != 0) return false;
    return Format("%llu:%llu", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino)) == named;
  }();
  return journal;
}

// A level-1 text's priority: the system's error lines say "ERROR" or
// "Error"; the rest are warnings.
TPriority PriorityOf(std::string_view text) {
  return text.find("ERROR") != std::string_view::npos ||
                 text.find("Error") != std::string_view::npos
             ? TPriority::kError
             : TPriority::kWarning;
}

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace

void WriteStandardError(TPriority priority, std::string_view utf8) {
  if (!StandardErrorIsJournal()) {
    std::string line = std::string(utf8) + "\n";
    WriteAll(STDERR_FILENO, line.data(), line.size());
    return;
  }
  std::string line = Format("<%d>", static_cast<int>(priority));
  line.append(utf8);
  line += '\n';
  // The journal's stream is a socket: a full one loses this line instead of
  // holding up every thread that logs.
  ::send(STDERR_FILENO, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

TLog::TLog(TLifetime* life, TLogScreen* screen, int screenLimit, bool files)
    : screenLimit_(screenLimit), files_(files), screen_(screen), life_(life) {}

// The lock is held only for one append and one screen update, neither of
// which waits on another thread, so taking it plainly keeps lines whole even
// while the servers stop and still never holds a stop up.
void TLog::WriteLine(const std::string& path, unsigned thread, std::string_view text) {
  WriteLine(path, thread, text, LocalNow());
}

void TLog::WriteLine(const std::string& path, unsigned thread, std::string_view text,
                     const std::tm& local, bool error) {
  std::string line = FormatLogLine(local, thread, text);
  std::lock_guard<std::mutex> hold(lock_);
  if (files_) WriteFile(path, line);
  WriteScreen(line);
  if (error && copyErrors_.load()) WriteError(text, line);
}

// The journal stamps its own time and process: it gets the text alone. A
// terminal gets the whole line, as the file has it. Both in UTF-8, and with
// control bytes shown, as in the file.
void TLog::WriteError(std::string_view text, const std::string& line) {
  if (StandardErrorIsJournal()) {
    std::string shown;
    AppendShown(shown, text);
    WriteStandardError(PriorityOf(text), Cp932ToUtf8Shown(shown));
  } else {
    WriteStandardError(PriorityOf(text), Cp932ToUtf8Shown(line));
  }
}

void TLog::WriteFile(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string record = line + "\r\n";
  WriteAll(fd, record.data(), record.size());
  ::close(fd);
}

void TLog::WriteScreen(const std::string& line) {
  if (!screen_) return;
  if (screen_->Count() > screenLimit_) screen_->Clear();
  if (!screen_->Append(line)) screen_->Clear();
}

TOneLog::TOneLog(TLog* log, std::string basePath, int level, int fileType)
    : log_(log), basePath_(std::move(basePath)), level_(level), fileType_(fileType) {}

// A file type outside 0 to 2 (mail.conf takes any number) names the constant
// file.
std::string TOneLog::FileName(const std::tm& t) const {
  switch (fileType_) {
    case 1:
      return Format("%s.%04d.%02d.Log", basePath_.c_str(), t.tm_year + 1900, t.tm_mon + 1);
    case 2:
      return Format("%s.%04d.%02d.%02d.Log", basePath_.c_str(), t.tm_year + 1900, t.tm_mon + 1,
                    t.tm_mday);
    default:
      return basePath_ + ".log";
  }
}

void TOneLog::Write(int level, unsigned thread, std::string_view text) {
  if (!Enabled(level) || !log_) return;
  // One reading of the clock names the file and stamps the line, so a line
  // written at midnight lands in the file of its own date.
  std::tm local = LocalNow();
  log_->WriteLine(FileName(local), thread, text, local, level == kError);
}

void TOneLog::Write(int level, std::string_view text) { Write(level, CurrentThreadNumber(), text); }

void TOneLog::Writef(int level, const char* format, ...) {
  if (!Enabled(level)) return;
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  Write(level, CurrentThreadNumber(), text);
}

}  // namespace pelmar
