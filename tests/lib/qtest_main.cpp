// The main of the Qt test binaries: one QApplication for all tests, on the
// offscreen platform unless the environment names another, so that widgets
// can be built, shown and driven without a display.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
