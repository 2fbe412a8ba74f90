// The entry point: command line, data directory, and the choice between a
// verb, the window and the headless engine.
//
// Command line (app/commandline.h): `--data-dir DIR` replaces the default
// data directory (app/datadir.h). `pelmar` always runs headless;
// `pelmar-desktop` (built with PELMAR_UI) runs the main window, or headless
// with `--service` or without a display. A command (user, alias, queue, check, log) runs
// that administration verb instead and ends; verbs take no lock, they work
// beside a running engine. Every engine takes the data directory's lock: a
// second one on a directory in use is refused with exit code -1. A second
// window on a directory brings the first one to the front instead. An
// engine or window on a data directory that can't be made or written ends
// with exit code 1 and says why (the window in a message box).
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "app/commandline.h"
#include "app/datadir.h"
#include "app/engine.h"
#include "app/service.h"
#include "app/services.h"
#ifdef PELMAR_UI
#include "desktop/desktop.h"
#endif

namespace {

// glibc gives each thread that meets a busy arena a new one, up to eight per
// processor. Every session runs on a pool thread, so under steady load the
// process collects dozens of arenas, each keeping its own freed memory:
// resident memory then grows for an hour. Two arenas keep it flat
// (bench/memory), and the threads' own caches serve the small allocations
// without the arena lock. MALLOC_ARENA_MAX in the environment still decides.
constexpr int kMallocArenas = 2;

void BoundMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kMallocArenas);
}

// Service managers and shells start a program with 1024 descriptors, while
// the IMAP sessions alone may keep 2,000 connections open (phones in IDLE).
// The soft limit is raised towards the hard one, which stays the system's
// bound.
constexpr rlim_t kWantedFiles = 65536;

void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWantedFiles) return;
  limit.rlim_cur =
      limit.rlim_max == RLIM_INFINITY ? kWantedFiles : std::min(limit.rlim_max, kWantedFiles);
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that none has an arena of its own yet.
  BoundMallocArenas();
  pelmar::TService::BlockSignals();
  // A peer that went away is an error of that write, not the end of the server.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  const pelmar::TCommandLine line = pelmar::ParseCommandLine(args);
  using TMode = pelmar::TCommandLine::TMode;
  if (!line.Error.empty()) {
    std::fprintf(stderr, "pelmar: %s\nTry 'pelmar --help'.\n", line.Error.c_str());
    return 2;
  }
  if (line.Mode == TMode::kHelp) {
    std::fputs(pelmar::HelpText(pelmar::AdminUsage()).c_str(), stdout);
    return 0;
  }
  if (line.Mode == TMode::kVersion) {
    std::printf("pelmar %s\n", pelmar::kVersion);
    return 0;
  }

  std::string dataDir = line.DataDir.empty()
                            ? pelmar::DefaultDataDir(pelmar::CurrentPlace(line.Service))
                            : line.DataDir;
  const std::string problem = pelmar::DataDirProblem(dataDir);
  std::error_code error;
  dataDir = pelmar::WithSlash(std::filesystem::absolute(dataDir, error).string());
  if (line.Mode == TMode::kAdmin)
    return pelmar::RunAdmin({dataDir, line.Stdin, line.Follow, line.Dns}, line.Words);
  RaiseFileLimit();

#ifdef PELMAR_UI
  bool desktop = !line.Service && pelmar::HaveDisplay();
#endif
  try {
    if (!problem.empty()) throw std::runtime_error(problem);
#ifdef PELMAR_UI
    if (desktop) return pelmar::RunDesktop(argc, argv, dataDir);
#endif
    // Without a window the program runs headless, as the service does.
    pelmar::TService service(dataDir, pelmar::MakeMailServices());
    return service.Run();
  } catch (const std::exception& failure) {
    // Reported as a failure, so that a service manager sees it and can act.
    std::fprintf(stderr, "Pelmar: %s\n", failure.what());
#ifdef PELMAR_UI
    // A desktop user never sees stderr.
    if (desktop) pelmar::ShowRefusal(argc, argv, failure.what());
#endif
    return 1;
  }
}
