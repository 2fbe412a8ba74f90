// The desktop program: the main window on the display, when there is one.
// Kept free of Qt types so that the entry point builds without Qt.
//
//   HaveDisplay(): whether a window can be shown (an X or Wayland display,
//     and no offscreen platform asked for).
//   RunDesktop(argc, argv, dataDir): runs the window until Exit and returns
//     0. A window already open on the data directory is brought to the front
//     instead (0 as well). -1 after the refusal when another engine runs
//     there and no service is installed. SIGTERM, SIGINT and SIGHUP, and
//     the end of the desktop session, run the exit sequence of the Exit
//     item; SIGUSR1 and SIGUSR2 ask for a queue and an auto-receive pass.
//   ShowRefusal(argc, argv, text): a message box with the caption "Pelmar"
//     for a program that can't run (UTF-8 text).
#pragma once

#include <string>

namespace pelmar {

bool HaveDisplay();
int RunDesktop(int argc, char** argv, const std::string& dataDir);
void ShowRefusal(int argc, char** argv, const char* text);

}  // namespace pelmar
