// TFontDlg ("フォント"): the font of the log view and the mailbox tree with
// its colour, the two values "pelmar.dat" keeps as FontName, FontSize,
// FontStyle and FontColor. The font part is the toolkit's font chooser; the
// button "色(&C)..." beside it picks the colour and shows it.
//
//   TFontDlg(parent, font, color): starts with these values.
//   SelectedFont() / SelectedColor(): the values after OK.
//   SetColor(color): what the colour button's choice does.
#pragma once

#include <QColor>
#include <QDialog>
#include <QFont>

class QFontDialog;
class QPushButton;

namespace pelmar {

class TFontDlg : public QDialog {
 public:
  TFontDlg(QWidget* parent, const QFont& font, const QColor& color);

  QFont SelectedFont() const;
  QColor SelectedColor() const { return color_; }
  void SetColor(const QColor& color);

  QFontDialog* FontChooser;
  QPushButton* ButtonColor;
  QPushButton* ButtonOk;
  QPushButton* ButtonCancel;

 private:
  void ButtonColorClick();

  QColor color_;
};

}  // namespace pelmar
