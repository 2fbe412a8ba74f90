// The font and colour dialog: it starts with the values handed in, and the
// Escape in the embedded chooser ends the whole dialog.
#include "dialogs/fontdlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDialog>
#include <QPushButton>
#include <QTest>

namespace pelmar {
namespace {

TEST(FontDlgTest, StartsWithTheValuesHandedIn) {
  QFont font = QApplication::font();
  font.setPointSize(17);
  TFontDlg dlg(nullptr, font, QColor(1, 2, 3));
  EXPECT_EQ(dlg.windowTitle(), "フォント");
  EXPECT_EQ(dlg.SelectedFont().pointSize(), 17);
  EXPECT_EQ(dlg.SelectedColor(), QColor(1, 2, 3));
  EXPECT_EQ(dlg.ButtonColor->text(), "色(&C)...");
}

TEST(FontDlgTest, EscapeInTheChooserEndsTheDialog) {
  // The chooser would hide itself and leave an empty dialog behind.
  TFontDlg dlg(nullptr, QApplication::font(), Qt::black);
  dlg.show();
  QTest::keyClick(dlg.FontChooser, Qt::Key_Escape);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

}  // namespace
}  // namespace pelmar
