// The service entry on systemd, through systemctl.
#include "app/servicectl.h"

#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

#include "foundation/file.h"

// Writes, queries and controls the program's systemd unit by running systemctl as a child process
// and reading its exit status and output. Install turns the program path, data directory and
// account into unit text, puts it in place in one step and has systemd reload. Query parses the
// output of "systemctl show" into a state and a start type, and accepts a loaded unit only when
// its data directory matches this object's. Nothing is cached, so a query shows what systemd
// reports at that moment. Uninstall relies on it to decide whether a stop must come first.
extern char** environ;

namespace pelmar {

namespace {

// A word of ExecStart in double quotes; none for a text systemd can't take
// back unchanged (line breaks).
std::optional<std::string> UnitWord(const std::string& text) {
  // The quotes keep a path with spaces one word. For example, /srv/a "b" 50% becomes "/srv/a \"b\"
  // 50%%", which systemd reads back as the original.
  std::string word = "\"";
  for (char c : text) {
    if (c == '\n' || c == '\r') return std::nullopt;
    if (c == '"' || c == '\\') word += '\\';
    if (c == '%') word += '%';  // specifiers would be expanded
    word += c;
  }
  return word + "\"";
}

// Splits KEY=VALUE lines at the first equals sign only, because the ExecStart value contains more
// of them ("path=", "argv[]="). Lines without one are skipped, a repeated key keeps its last
// value, and a last line without a line break still counts.
std::map<std::string, std::string> ShowProperties(const std::string& output) {
  std::map<std::string, std::string> properties;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    size_t equals = line.find('=');
    if (equals != std::string::npos) properties[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return properties;
}

// A failed unit counts as stopped, since nothing runs then. Any state not listed, including an
// empty one, gives 0.
int StateOf(const std::string& active) {
  if (active == "active" || active == "reloading") return TServiceControl::kRunning;
  if (active == "activating") return TServiceControl::kStartPending;
  if (active == "deactivating") return TServiceControl::kStopPending;
  if (active == "inactive" || active == "failed") return TServiceControl::kStopped;
  return 0;
}

// Masking is tested first because it rules out a start whatever else is set. The prefix tests also
// take in the "-runtime" forms, such as "enabled-runtime". A file state that fits no case gives
// -1.
int StartTypeOf(const std::string& loadState, const std::string& fileState) {
  if (loadState == "masked" || fileState.rfind("masked", 0) == 0) return TServiceControl::kDisabled;
  if (fileState.rfind("enabled", 0) == 0) return TServiceControl::kAutomatic;
  if (fileState == "disabled" || fileState == "static" || fileState == "indirect")
    return TServiceControl::kOnDemand;
  return -1;
}

// Replaces the file in one step: the text goes to a neighbour named ".new", is synced, and is then
// renamed over the target. A reader sees the old unit or the whole new one, and a failure removes
// the temporary file and leaves the target as it was.
bool WriteWhole(const std::string& path, const std::string& text) {
  std::string temp = path + ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  // The close comes first in the expression so that the descriptor is released even after a failed
  // write.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

// The longest stop of the program: a box lock waited for during the stop
// (about 11 s) and the last reply of a delivery in progress, with room.
constexpr int kStopSeconds = 30;

std::string ServiceUnitText(const TServiceUnit& unit) {
  auto program = UnitWord(unit.Program);
  auto dataDir = UnitWord(unit.DataDir);
  if (!program || !dataDir) return {};
  for (char c : unit.Account)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return {};
  // A data directory below a home directory stays reachable (read-only
  // homes); elsewhere homes are hidden.
  bool inHome = unit.DataDir.rfind("/home/", 0) == 0 || unit.DataDir.rfind("/root/", 0) == 0;
  // The account's own primary group goes with it.
  std::string account;
  if (!unit.Account.empty()) account = "User=" + unit.Account + "\n";
  return "[Unit]\n"
         "Description=Pelmar Service\n"
         "Documentation=man:pelmar(8)\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         *program + " --service --data-dir " + *dataDir +
         "\n"
         "ExecReload=/bin/kill -HUP $MAINPID\n"
         "Restart=on-failure\n"
         "TimeoutStopSec=" +
         std::to_string(kStopSeconds) + "\n" + account +
         // Ports 25, 53 and 110 without running as root.
         "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
         "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n"
         "ReadWritePaths=" +
         *dataDir +
         "\n"
         "ProtectHome=" +
         (inHome ? "read-only" : "yes") +
         "\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         // IPv4 and IPv6 for the servers; the local socket for the notifications.
         "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "PrivateMounts=yes\n"
         "ProtectProc=invisible\n"
         "ProcSubset=pid\n"
         "DevicePolicy=closed\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         // Settings, mail and logs are the account's alone.
         "UMask=0027\n" +
         // IPC objects left behind belong to the service only on an account of its own: a
         // person's account keeps those of their session.
         (unit.OwnAccount ? "RemoveIPC=yes\n" : "") +
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// Root gives an empty name, for which ServiceUnitText writes no User= line. A user without a
// passwd entry is given by number, which User= accepts too.
std::string RunningAccount() {
  uid_t uid = ::geteuid();
  if (uid == 0) return {};
  const passwd* account = ::getpwuid(uid);
  return account ? account->pw_name : std::to_string(uid);
}

TCommandResult RunCommand(const std::vector<std::string>& argv) {
  TCommandResult result;
  if (argv.empty()) return result;
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 makes on
  // standard output doesn't inherit the flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Its complaints (no systemd, no rights) show in the state, not on the terminal.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // These pointers refer to the strings in argv, which must stay unchanged until the spawn has
  // returned. The null pointer ends the list.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (error != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  // The output is read to its end before waitpid: a child that fills the pipe would block on
  // writing and never exit. The end is seen only because the parent has closed its own write end.
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.Output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The shell's code for a program that could not be executed.
  result.Status = WIFEXITED(status) && WEXITSTATUS(status) != 127 ? WEXITSTATUS(status) : -1;
  return result;
}

TServiceControl::TServiceControl(std::string programPath, std::string dataDir,
                                 TCommandRunner runner, std::string unitDir, std::string account)
    : programPath_(std::move(programPath)),
      dataDir_(std::move(dataDir)),
      runner_(std::move(runner)),
      unitDir_(std::move(unitDir)),
      account_(std::move(account)) {
  // With the final slash, a file name can be appended directly. An empty directory stays empty,
  // since a slash would turn it into the root directory.
  if (!unitDir_.empty() && unitDir_.back() != '/') unitDir_ += '/';
}

bool TServiceControl::Systemctl(std::vector<std::string> args) const {
  args.insert(args.begin(), "systemctl");
  return runner_(args).Status == 0;
}

namespace {

// The data directory a unit's ExecStart runs the program on, as systemctl
// shows it ("{ path=... ; argv[]=... --data-dir DIR ; ... }"); empty when it
// names none (a masked unit shows no command).
std::string UnitDataDir(const std::string& execStart) {
  // The search begins at "argv[]=", past the " ;" that closes the path part. From
  // "argv[]=/usr/bin/p --service --data-dir /srv/m ; ..." it takes "/srv/m"; an option found
  // beyond the closing " ;" doesn't count.
  static constexpr std::string_view kOption = " --data-dir ";
  size_t argv = execStart.find("argv[]=");
  if (argv == std::string::npos) return {};
  size_t end = execStart.find(" ;", argv);
  size_t option = execStart.find(kOption, argv);
  if (option == std::string::npos || option > end) return {};
  return execStart.substr(option + kOption.size(), end - option - kOption.size());
}

// The root directory "/" keeps its slash.
std::string WithoutFinalSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

TServiceState TServiceControl::Query() const {
  TServiceState state;
  TCommandResult result = runner_(
      {"systemctl", "show", kUnitName, "--property=LoadState,ActiveState,UnitFileState,ExecStart"});
  if (result.Status != 0) return state;
  auto properties = ShowProperties(result.Output);
  const std::string& load = properties["LoadState"];
  if (load != "loaded" && load != "masked") return state;
  // The system service of the package on its own data directory is not the
  // service of a window on another one.
  std::string unitDir = UnitDataDir(properties["ExecStart"]);
  if (!unitDir.empty() && WithoutFinalSlash(unitDir) != WithoutFinalSlash(dataDir_)) return state;
  state.Installed = true;
  state.State = StateOf(properties["ActiveState"]);
  state.StartType = StartTypeOf(load, properties["UnitFileState"]);
  return state;
}

std::string TServiceControl::UnitText() const {
  return ServiceUnitText({programPath_, dataDir_, account_});
}

// Only places the unit and makes systemd read it; enabling and starting are left to SetStartType
// and Start. A failure to create the directory shows when the file is written.
bool TServiceControl::Install() const {
  std::string text = UnitText();
  if (text.empty()) return false;
  std::error_code error;
  std::filesystem::create_directories(unitDir_, error);
  if (!WriteWhole(UnitPath(), text)) return false;
  return Systemctl({"daemon-reload"});
}

// A running service is stopped first, and a failed stop leaves everything in place. Disabling
// comes before the removal because systemctl reads the unit's [Install] section to find the links
// to delete. The results of these commands are ignored: what counts is that the file is gone,
// including when it was never there.
bool TServiceControl::Uninstall() const {
  TServiceState state = Query();
  if (state.Installed && state.State != kStopped && !Stop()) return false;
  Systemctl({"disable", kUnitName});
  Systemctl({"unmask", kUnitName});
  bool removed = ::unlink(UnitPath().c_str()) == 0 || errno == ENOENT;
  Systemctl({"daemon-reload"});
  return removed;
}

bool TServiceControl::Start() const { return Systemctl({"start", kUnitName}); }

bool TServiceControl::Stop() const { return Systemctl({"stop", kUnitName}); }

// The unmask comes first because systemctl refuses to enable a masked unit. Each pair stops at its
// first failure, and an unknown type runs nothing.
bool TServiceControl::SetStartType(int type) const {
  switch (type) {
    case kAutomatic:
      return Systemctl({"unmask", kUnitName}) && Systemctl({"enable", kUnitName});
    case kOnDemand:
      return Systemctl({"unmask", kUnitName}) && Systemctl({"disable", kUnitName});
    case kDisabled:
      return Systemctl({"disable", kUnitName}) && Systemctl({"mask", kUnitName});
    default:
      return false;
  }
}

}  // namespace pelmar
