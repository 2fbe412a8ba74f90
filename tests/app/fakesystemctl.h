// A stand-in for systemctl that records the commands it is given, for the
// tests of the service control and of the window's service dialog.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "app/servicectl.h"

namespace pelmar::test {

// Answers `systemctl show` with the properties given (none: not installed)
// and every other command with success, unless it is listed as failing.
class TFakeSystemctl {
 public:
  std::string Show;                   // e.g. "LoadState=loaded\nActiveState=active\n..."
  std::set<std::string> Failing;      // commands by their verb ("stop", ...)
  std::vector<std::string> Commands;  // everything but "show", joined by blanks

  TCommandRunner Runner() {
    return [this](const std::vector<std::string>& argv) {
      TCommandResult result;
      if (argv.size() >= 2 && argv[1] == "show") {
        result.Status = 0;
        result.Output =
            Show.empty() ? "LoadState=not-found\nActiveState=inactive\nUnitFileState=\n" : Show;
        return result;
      }
      std::string line;
      for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
      Commands.push_back(line);
      result.Status = argv.size() >= 2 && Failing.count(argv[1]) ? 1 : 0;
      return result;
    };
  }
};

}  // namespace pelmar::test
