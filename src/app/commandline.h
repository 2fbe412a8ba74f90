// The command line of the program.
//
//   pelmar [--data-dir DIR] [--service]        run the servers (window or headless)
//   pelmar [--data-dir DIR] [--stdin] [-f] VERB ...  an administration verb (admin/admin.h)
//   pelmar --help | --version
//
//   ParseCommandLine(args): the arguments after the program name. Options
//     may stand before, between and after the words of a verb; "--" ends
//     the options. An unknown option or a --data-dir without a directory
//     gives `Error`, the one line to print (exit status 2).
//   HelpText(verbs): the usage, options, the verbs' usage lines as given,
//     signals and data directories.
#pragma once

#include <string>
#include <vector>

namespace pelmar {

struct TCommandLine {
  enum class TMode { kRun, kHelp, kVersion, kAdmin };
  TMode Mode = TMode::kRun;
  bool Service = false;
  bool Stdin = false;
  bool Follow = false;             // -f, --follow: for the log verb
  bool Dns = false;                // --dns: for the check verb
  std::string DataDir;             // as given; empty when not given
  std::vector<std::string> Words;  // the verb and its operands
  std::string Error;
};

TCommandLine ParseCommandLine(const std::vector<std::string>& args);
std::string HelpText(const std::string& verbs);

}  // namespace pelmar
