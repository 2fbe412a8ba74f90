// The entry point: command line, data directory, and the choice between
// the window and the headless engine.
//
// Command line: `--data-dir DIR` (or `--data-dir=DIR`) replaces the data
// directory, which is otherwise the directory of the program file;
// `--service` runs headless, as does a program without a display (or one
// built without the desktop window); otherwise the main window runs. Every
// engine takes the data directory's lock: a second one on a directory in
// use is refused with exit code -1. A second window on a directory brings
// the first one to the front instead.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "app/service.h"
#include "app/services.h"
#ifdef PELMAR_UI
#include "app/desktop.h"
#endif

namespace {

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

std::string ProgramDir() {
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return WithSlash(std::filesystem::current_path(error).string());
  return WithSlash(program.parent_path().string());
}

// The data directory given on the command line, or none.
std::string DataDirOption(const std::vector<std::string>& args) {
  const std::string option = "--data-dir";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option && i + 1 < args.size()) return args[i + 1];
    if (args[i].rfind(option + "=", 0) == 0) return args[i].substr(option.size() + 1);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  pelmar::TService::BlockSignals();
  // A peer that went away is an error of that write, not the end of the server.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dataDir = DataDirOption(args);
  if (dataDir.empty()) {
    dataDir = ProgramDir();
  } else {
    std::error_code error;
    std::filesystem::create_directories(dataDir, error);
    dataDir = WithSlash(std::filesystem::absolute(dataDir, error).string());
  }

#ifdef PELMAR_UI
  bool desktop = std::find(args.begin(), args.end(), "--service") == args.end() &&
                 pelmar::HaveDisplay();
#endif
  try {
#ifdef PELMAR_UI
    if (desktop) return pelmar::RunDesktop(argc, argv, dataDir);
#endif
    // Without a window the program runs headless, as the service does.
    pelmar::TService service(dataDir, pelmar::MakeMailServices());
    return service.Run();
  } catch (const std::exception& error) {
    // Reported as a failure, so that a service manager sees it and can act.
    std::fprintf(stderr, "Pelmar: %s\n", error.what());
#ifdef PELMAR_UI
    // A desktop user never sees stderr.
    if (desktop) pelmar::ShowRefusal(argc, argv, error.what());
#endif
    return 1;
  }
}
