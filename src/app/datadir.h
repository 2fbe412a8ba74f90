// The data directory the program uses when no --data-dir is given.
//
//   - A program run from the folder it was built or unpacked in (any folder
//     but the bin folder it is installed into) keeps its data in that
//     folder: the portable rule.
//   - The installed program never uses its bin folder. As the service
//     (--service), or run by root or by the service account "pelmar", it
//     uses the system directory kSystemDataDir; run by anybody else (a
//     desktop user's window, a verb) it uses that user's own directory,
//     $XDG_DATA_HOME/pelmar, or ~/.local/share/pelmar.
//
//   DefaultDataDir(place): the directory (ending in '/') for `place`.
//   CurrentPlace(service): the running program's place: its folder, the
//     account that runs it and that account's environment.
//   DataDirProblem(dir): asked before an engine or window starts, so that a
//     directory it can't use is named for what it is, not taken for one
//     whose lock a second copy holds.
#pragma once

#include <string>

namespace pelmar {

extern const char kSystemDataDir[];    // "/var/lib/pelmar/" unless configured otherwise
extern const char kInstalledBinDir[];  // the bin folder of the installation prefix
extern const char kServiceAccount[];   // "pelmar"

struct TDataDirPlace {
  std::string ProgramDir;       // ends in '/'
  std::string InstalledBinDir;  // ends in '/'
  bool Service = false;
  bool SystemAccount = false;  // root or the service account
  std::string XdgDataHome;     // $XDG_DATA_HOME; used only when absolute
  std::string Home;            // the account's home directory
};

std::string DefaultDataDir(const TDataDirPlace& place);
TDataDirPlace CurrentPlace(bool service);

// Makes `dir` with its missing parents; why the engine can't keep its data
// there (it can't be made, isn't a directory or can't be written), or empty.
std::string DataDirProblem(const std::string& dir);

// `dir` with one trailing '/'.
std::string WithSlash(std::string dir);
// The folder of the running program file, ending in '/'.
std::string ProgramDir();

}  // namespace pelmar
