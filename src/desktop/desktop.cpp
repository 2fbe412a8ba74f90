// The desktop program's start: application object, hand-over to a window
// already open, main window, signals, loop.
#include "desktop/desktop.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSessionManager>
#include <QSocketNotifier>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/instancelock.h"
#include "desktop/mainform.h"
#include "app/services.h"
#include "desktop/windowlink.h"

namespace pelmar {

namespace {

// The program the service dialog's unit runs: the headless one beside this
// window program, which needs no Qt.
std::string ServiceProgramPath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "pelmar";
  auto headless = path.parent_path() / "pelmar";
  return std::filesystem::exists(headless, error) ? headless.string() : path.string();
}

// The control signals, blocked in every thread since main, read on the
// window thread as events.
class TSignalReader {
 public:
  explicit TSignalReader(TMainForm& form) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, signal);
    fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &form, [this, &form] {
      signalfd_siginfo info{};
      while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGUSR1) form.MenuSendAllClick();
        else if (info.ssi_signo == SIGUSR2) form.MenuAutoMuaStartClick();
        else form.MenuExitClick();
      }
    });
  }
  ~TSignalReader() {
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  TSignalReader(const TSignalReader&) = delete;
  TSignalReader& operator=(const TSignalReader&) = delete;

 private:
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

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
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pelmar"));
  TWindowLink link(dataDir);
  if (!link.First()) {
    if (link.CallFirst()) return 0;
    QMessageBox::critical(nullptr, QStringLiteral("Pelmar"), QString::fromUtf8(kSecondCopyRefused));
    return -1;
  }
  // The window lives on in the tray (or minimised) while it is hidden.
  QApplication::setQuitOnLastWindowClosed(false);
  // Served from the start: the window's creation may wait on a message box.
  TMainForm* window = nullptr;
  link.Listen([&window] {
    if (window) window->ShowWindowFront();
  });
  TMainForm form(dataDir, MakeMailServices(), TServiceControl(ServiceProgramPath(), dataDir));
  if (form.StartRefused()) return -1;
  window = &form;
  TSignalReader signalReader(form);
  // Logging out ends the program the way Exit does, while the session
  // still lets it write its settings.
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &form,
                   [&form](QSessionManager&) { form.MenuExitClick(); });
  if (!form.Closed()) app.exec();
  return 0;
}

void ShowRefusal(int argc, char** argv, const char* text) {
  QApplication app(argc, argv);
  QMessageBox::critical(nullptr, QStringLiteral("Pelmar"), QString::fromUtf8(text));
}

}  // namespace pelmar
