// The log verb: reading, converting and following the log files.
#include "admin/adminlog.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>

#include "dns/dnsoption.h"
#include "foundation/cp932.h"
#include "foundation/file.h"
#include "foundation/log.h"
#include "mail/mailoption.h"

namespace pelmar {

namespace {

// The longest wait for a change: a new day's file begins without one in
// the old file's directory being seen by the watch set up before it.
constexpr int kFollowWaitMs = 1000;

// The channel the family's files are named by, from the settings as the
// engine reads them.
TOneLog Channel(const std::string& dataDir, const std::string& family) {
  std::vector<std::string> errors;  // `pelmar check` reports them
  if (family == "dns") {
    TDnsOption option(dataDir);
    option.ReadOption(dataDir + "dns.conf", errors);
    return TOneLog(nullptr, InDataDir(dataDir, option.DnsLogDir) + "dns", 0, option.LogType);
  }
  TMailOption option(dataDir);
  ReadMailConf(option, dataDir + "mail.conf", errors);
  return TOneLog(nullptr, InDataDir(dataDir, option.MailLogDir) + "mail", 0, option.LogType);
}

std::string TodaysFile(const TOneLog& channel) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return channel.FileName(local);
}

// One line of the file (without its line end) on standard output; false
// when the output is gone (a pager that quit).
bool Show(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string shown = Cp932ToUtf8Shown(line) + "\n";
  return std::fwrite(shown.data(), 1, shown.size(), stdout) == shown.size();
}

int ShowWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Refuse("no log file " + path + " (nothing logged today)");
  std::string line;
  while (std::getline(in, line))
    if (!Show(line)) break;
  // Output that ends early (a pager that quit) is no failure of the verb.
  std::fflush(stdout);
  return 0;
}

// Follows one file: the bytes after those read, shown a whole line at a
// time.
class TFollower {
 public:
  // Shows the last kTailLines lines of `path` and goes on after them.
  bool Begin(const std::string& path) {
    path_ = path;
    std::deque<std::string> last;
    Read([&last](std::string_view line) {
      last.emplace_back(line);
      if (last.size() > kTailLines) last.pop_front();
      return true;
    });
    for (const std::string& line : last)
      if (!Show(line)) return false;
    return std::fflush(stdout) == 0;
  }

  // Shows what was added. A file of another name (a new day) is read from
  // its start once the old one is read to its end, as is a file replaced
  // (another inode) or cut shorter.
  bool Update(const std::string& path) {
    if (path != path_) {
      if (!Read(Show)) return false;
      path_ = path;
      offset_ = 0;
      inode_ = 0;
      pending_.clear();
    }
    return Read(Show) && std::fflush(stdout) == 0;
  }

 private:
  template <typename TLine>
  bool Read(const TLine& take) {
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0) return true;  // not there (yet)
    if (info.st_ino != inode_ || info.st_size < offset_) {
      offset_ = 0;
      pending_.clear();
      inode_ = info.st_ino;
    }
    std::ifstream in(path_, std::ios::binary);
    in.seekg(offset_);
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      offset_ += in.gcount();
      pending_.append(buffer, static_cast<size_t>(in.gcount()));
      size_t begin = 0;
      for (size_t end; (end = pending_.find('\n', begin)) != std::string::npos; begin = end + 1)
        if (!take(std::string_view(pending_).substr(begin, end - begin))) return false;
      pending_.erase(0, begin);
    }
    return true;
  }

  std::string path_;
  off_t offset_ = 0;
  ino_t inode_ = 0;
  std::string pending_;  // a line not yet ended
};

// The watch on the log directory.
class TWatch {
 public:
  TWatch() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}
  ~TWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  TWatch(const TWatch&) = delete;
  TWatch& operator=(const TWatch&) = delete;

  // The directory may come only with the server's first start.
  void Watch(const std::string& directory) {
    if (!watching_ && fd_ >= 0)
      watching_ = ::inotify_add_watch(fd_, directory.c_str(),
                                      IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE) >= 0;
  }

  // Until something changes in the directory, or kFollowWaitMs.
  void Wait() {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, fd_ >= 0 ? 1 : 0, kFollowWaitMs) <= 0) return;
    char events[4096];
    while (::read(fd_, events, sizeof events) > 0) {
    }
  }

 private:
  int fd_;
  bool watching_ = false;
};

int Follow(const TOneLog& channel) {
  // Interrupting the verb ends it; the program blocks these for its servers.
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

  const std::string directory = channel.BasePath().substr(0, channel.BasePath().rfind('/') + 1);
  TWatch watch;
  TFollower follower;
  // Watched before the file is read, so that no line written in between
  // waits for the next change.
  watch.Watch(directory);
  if (!follower.Begin(TodaysFile(channel))) return 0;
  for (;;) {
    watch.Watch(directory);
    watch.Wait();
    if (!follower.Update(TodaysFile(channel))) return 0;
  }
}

}  // namespace

int ShowLog(const TAdminContext& context, const std::vector<std::string>& operands) {
  const std::string family = operands.empty() ? "mail" : operands[0];
  if (family != "mail" && family != "dns") {
    std::fprintf(stderr, "pelmar: usage: pelmar log [mail|dns] [-f]\n");
    return 2;
  }
  const TOneLog channel = Channel(context.DataDir, family);
  if (context.Follow) return Follow(channel);
  return ShowWhole(TodaysFile(channel));
}

}  // namespace pelmar
