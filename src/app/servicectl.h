// TServiceControl: the program's entry in the system's service manager
// (systemd), the unit "pelmar.service" with the description
// "Pelmar Service", driven through `systemctl`.
//
//   Query(): installed, current state and start type, from
//     `systemctl show`. Not installed when systemctl is missing or fails, or
//     when the unit is not loaded. States use the numbering of the service
//     dialog: 1 stopped, 2 start pending, 3 stop pending, 4 running;
//     start types: 2 automatic, 3 on demand, 4 disabled, -1 unknown.
//   Install(): writes the unit (ServiceUnitText: the program path, the data
//     directory and the account that runs the window) and reloads systemd;
//     false when a path can't be written into a unit or the file can't be
//     written.
//   Uninstall(): stops a unit that is not stopped (false when that fails),
//     disables and unmasks it, deletes the file and reloads systemd.
//   Start() / Stop(): `systemctl start` / `stop`.
//   SetStartType(type): automatic = enable, on demand = disable,
//     disabled = mask; false for another type or when systemctl fails.
//
// Every command goes through the runner handed in, so tests see the
// commands instead of running them.
//
// ServiceUnitText(unit): the one text of "pelmar.service", for the unit the
//   installation puts in place and for the one the dialog installs: a
//   notifying service (READY=1 once it listens) that runs
//   `PROGRAM --service --data-dir DIR` as `Account` (root when empty), may
//   bind the low ports, reloads by SIGHUP, is restarted after a failure and
//   is confined to its data directory. Empty when a path can't be written
//   into a unit (a line break).
// RunningAccount(): the name of the account running the program; empty for
//   root.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pelmar {

struct TCommandResult {
  int Status = -1;  // exit status; -1 when the command could not be run
  std::string Output;
};

using TCommandRunner = std::function<TCommandResult(const std::vector<std::string>& argv)>;

// Runs argv[0] (found on PATH) with its standard output captured and its
// error output discarded.
TCommandResult RunCommand(const std::vector<std::string>& argv);

struct TServiceUnit {
  std::string Program;
  std::string DataDir;
  std::string Account;
  bool OwnAccount = false;  // the account exists for the service alone
};

std::string ServiceUnitText(const TServiceUnit& unit);
std::string RunningAccount();

struct TServiceState {
  bool Installed = false;
  int State = 0;
  int StartType = -1;
};

class TServiceControl {
 public:
  enum : int { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };
  enum : int { kAutomatic = 2, kOnDemand = 3, kDisabled = 4 };
  static constexpr const char* kUnitName = "pelmar.service";
  // Outside /etc/systemd/system, so that masking (a link in /etc) works.
  static constexpr const char* kDefaultUnitDir = "/usr/local/lib/systemd/system/";

  TServiceControl(std::string programPath, std::string dataDir, TCommandRunner runner = RunCommand,
                  std::string unitDir = kDefaultUnitDir, std::string account = RunningAccount());

  TServiceState Query() const;
  bool Install() const;
  bool Uninstall() const;
  bool Start() const;
  bool Stop() const;
  bool SetStartType(int type) const;

  // The text of the unit file; empty when a path can't be written into it.
  std::string UnitText() const;
  std::string UnitPath() const { return unitDir_ + kUnitName; }
  const std::string& DataDir() const { return dataDir_; }

 private:
  bool Systemctl(std::vector<std::string> args) const;

  std::string programPath_;
  std::string dataDir_;
  TCommandRunner runner_;
  std::string unitDir_;
  std::string account_;
};

}  // namespace pelmar
