// The desktop program's start: application object, main window, loop.
#include "app/desktop.h"

#include <pthread.h>

#include <QApplication>
#include <QMessageBox>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/mainform.h"
#include "app/services.h"

namespace pelmar {

namespace {

std::string ProgramPath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string("pelmar") : path.string();
}

}  // namespace

bool HaveDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && std::strncmp(platform, "offscreen", 9) == 0) return false;
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

int RunDesktop(int argc, char** argv, const std::string& dataDir) {
  // The window program ends on the usual signals instead of serving them
  // as service controls.
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pelmar"));
  // The window lives on in the tray while it is hidden.
  QApplication::setQuitOnLastWindowClosed(false);
  TMainForm form(dataDir, MakeMailServices(), TServiceControl(ProgramPath(), dataDir));
  app.exec();
  return 0;
}

void ShowRefusal(int argc, char** argv, const char* text) {
  QApplication app(argc, argv);
  QMessageBox::critical(nullptr, QStringLiteral("Pelmar"), QString::fromUtf8(text));
}

}  // namespace pelmar
