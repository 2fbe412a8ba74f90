// The desktop program: the main window on the display, when there is one.
// Kept free of Qt types so that the entry point builds without Qt.
//
//   HaveDisplay(): whether a window can be shown (an X or Wayland display,
//     and no offscreen platform asked for).
//   RunDesktop(argc, argv, dataDir): runs the window until Exit; the exit
//     code (0).
//   ShowRefusal(argc, argv, text): a message box with the caption "Pelmar"
//     for a program that refuses to run (UTF-8 text).
#pragma once

#include <string>

namespace pelmar {

bool HaveDisplay();
int RunDesktop(int argc, char** argv, const std::string& dataDir);
void ShowRefusal(int argc, char** argv, const char* text);

}  // namespace pelmar
