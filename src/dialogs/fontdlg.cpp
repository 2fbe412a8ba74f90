// The font and colour dialog of the main window's views.
#include "dialogs/fontdlg.h"

#include <QColorDialog>
#include <QFontDialog>
#include <QHBoxLayout>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelmar {

TFontDlg::TFontDlg(QWidget* parent, const QFont& font, const QColor& color)
    : QDialog(parent),
      FontChooser(new QFontDialog(font, this)),
      ButtonColor(new QPushButton(QStringLiteral("色(&C)..."))),
      ButtonOk(new QPushButton(QStringLiteral("OK"))),
      ButtonCancel(new QPushButton(QStringLiteral("キャンセル"))) {
  setWindowTitle(QStringLiteral("フォント"));
  setModal(true);
  // The chooser is a part of this dialog, with this dialog's buttons.
  FontChooser->setWindowFlags(Qt::Widget);
  FontChooser->setOptions(QFontDialog::NoButtons | QFontDialog::DontUseNativeDialog);
  SetColor(color);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(ButtonColor);
  buttons->addStretch();
  ButtonOk->setDefault(true);
  buttons->addWidget(ButtonOk);
  buttons->addWidget(ButtonCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(FontChooser);
  layout->addLayout(buttons);
  // Return and Escape in the chooser end it as a dialog of its own: they
  // end this one.
  connect(FontChooser, &QDialog::finished, this, &QDialog::done);
  connect(ButtonColor, &QPushButton::clicked, this, &TFontDlg::ButtonColorClick);
  connect(ButtonOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
}

QFont TFontDlg::SelectedFont() const { return FontChooser->currentFont(); }

void TFontDlg::SetColor(const QColor& color) {
  color_ = color;
  QPixmap swatch(16, 16);
  swatch.fill(color);
  ButtonColor->setIcon(QIcon(swatch));
}

void TFontDlg::ButtonColorClick() {
  QColor chosen = QColorDialog::getColor(color_, this, QStringLiteral("色"));
  if (chosen.isValid()) SetColor(chosen);
}

}  // namespace pelmar
