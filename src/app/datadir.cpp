// The default data directory: portable, system or the user's own.
#include "app/datadir.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "foundation/format.h"

#ifndef PELMAR_SYSTEM_DATA_DIR
// The build may set both paths. Keep the closing '/', which the place's directories are expected
// to have.
#define PELMAR_SYSTEM_DATA_DIR "/var/lib/pelmar/"
#endif
#ifndef PELMAR_INSTALL_BINDIR
#define PELMAR_INSTALL_BINDIR "/usr/local/bin/"
#endif

namespace pelmar {

// The extern declarations in the header make these visible to other files; a const at namespace
// scope would otherwise stay private to this one.
const char kSystemDataDir[] = PELMAR_SYSTEM_DATA_DIR;
const char kInstalledBinDir[] = PELMAR_INSTALL_BINDIR;
const char kServiceAccount[] = "pelmar";

namespace {

// The same folder, whatever links or dots lead to it.
bool SameDir(const std::string& a, const std::string& b) {
  // weakly_canonical also takes paths whose last parts don't exist. If either path can't be
  // resolved the folders count as different, and DefaultDataDir then follows the portable rule.
  std::error_code error;
  auto left = std::filesystem::weakly_canonical(a, error);
  if (error) return false;
  auto right = std::filesystem::weakly_canonical(b, error);
  if (error) return false;
  return WithSlash(left.string()) == WithSlash(right.string());
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one look the same to the callers.
  return value ? value : "";
}

}  // namespace

std::string WithSlash(std::string dir) {
  // An empty `dir` becomes "/", the root, so DefaultDataDir tests its optional parts for empty
  // before they get here.
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

std::string ProgramDir() {
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without a readable /proc the current directory stands in for the program's folder.
  if (error) return WithSlash(std::filesystem::current_path(error).string());
  return WithSlash(program.parent_path().string());
}

std::string DefaultDataDir(const TDataDirPlace& place) {
  // The order matters: the portable rule comes first, so a program outside the bin folder keeps
  // its data beside itself even as root or with --service.
  if (!SameDir(place.ProgramDir, place.InstalledBinDir)) return WithSlash(place.ProgramDir);
  if (place.Service || place.SystemAccount) return WithSlash(kSystemDataDir);
  // A relative value is ignored and the home directory is used; "/home/u/data" gives
  // "/home/u/data/pelmar/".
  if (!place.XdgDataHome.empty() && place.XdgDataHome[0] == '/')
    return WithSlash(place.XdgDataHome) + "pelmar/";
  if (!place.Home.empty()) return WithSlash(place.Home) + ".local/share/pelmar/";
  // An account without a home keeps to the system directory.
  return WithSlash(kSystemDataDir);
}

std::string DataDirProblem(const std::string& dir) {
  std::error_code error;
  // The result isn't tested, as it is also false when the directory already exists. What counts is
  // whether a directory is there afterwards; `error` only supplies the reason.
  std::filesystem::create_directories(dir, error);
  if (!std::filesystem::is_directory(dir)) {
    const std::string why = error ? error.message() : "not a directory";
    return Format("the data directory %s can't be made: %s", dir.c_str(), why.c_str());
  }
  // Search permission (X_OK) is needed as well, to reach files inside the directory.
  if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0)
    return Format("the data directory %s can't be written: %s", dir.c_str(), std::strerror(errno));
  return "";
}

TDataDirPlace CurrentPlace(bool service) {
  TDataDirPlace place;
  place.ProgramDir = ProgramDir();
  place.InstalledBinDir = kInstalledBinDir;
  place.Service = service;
  place.XdgDataHome = Environment("XDG_DATA_HOME");
  place.Home = Environment("HOME");
  uid_t uid = ::geteuid();
  const passwd* account = ::getpwuid(uid);
  // getpwuid gives null for an account without an entry, so `account` is tested before each use;
  // uid 0 counts as a system account even then.
  place.SystemAccount = uid == 0 || (account && std::string(account->pw_name) == kServiceAccount);
  // $HOME goes first; the account's entry only fills in when it is unset or empty.
  if (place.Home.empty() && account && account->pw_dir) place.Home = account->pw_dir;
  return place;
}

}  // namespace pelmar
