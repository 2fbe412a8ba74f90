// The shared frame of the settings dialogs.
#include "dialogs/settingsdialog.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/messagebox.h"
#include "dialogs/qtext.h"

namespace pelmar {

// Gives the settings dialogs their fonts and a common OK/Cancel frame. A derived dialog passes its
// controls to SetBody and does its checking and writing in Save(), which ButtonOkClick runs before
// it shows the notice and closes.
QFont DialogFont() {
  QFont font;
  font.setFamilies({QStringLiteral("IPAPGothic"), QStringLiteral("Noto Sans CJK JP")});
  font.setPixelSize(12);
  return font;
}

QFont FixedFont() {
  QFont font;
  font.setFamilies({QStringLiteral("IPAGothic"), QStringLiteral("Noto Sans Mono CJK JP")});
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  font.setPixelSize(12);
  return font;
}

TSettingsDialog::TSettingsDialog(QWidget* parent, const QString& caption) : QDialog(parent) {
  setWindowTitle(caption);
  setModal(true);
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setFont(DialogFont());
  ButtonOk = new QPushButton(QStringLiteral("OK"));
  ButtonOk->setDefault(true);
  ButtonCancel = new QPushButton(QStringLiteral("キャンセル"));
  connect(ButtonOk, &QPushButton::clicked, this, &TSettingsDialog::ButtonOkClick);
  connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Call this once per dialog: the buttons get their place and parent only here, and a widget that
// already has a layout doesn't take a second one.
void TSettingsDialog::SetBody(QWidget* body) {
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ButtonOk);
  buttons->addWidget(ButtonCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(body);
  layout->addLayout(buttons);
}

void TSettingsDialog::ButtonOkClick() {
  // Any other result keeps the dialog open with its entries, so the user can correct them or try
  // again.
  if (Save() != TSaveResult::kSaved) return;
  ShowMessage(this, QMessageBox::Information, QString::fromUtf8(kSavedNotice));
  accept();
}

// Returning the failure lets Save() report and leave in one statement.
TSettingsDialog::TSaveResult TSettingsDialog::WriteFailed(const std::string& path) {
  ShowMessage(this, QMessageBox::Critical,
              QStringLiteral("設定ファイルに書き込めませんでした。") + '\n' + ToQt(path));
  return TSaveResult::kFailed;
}

}  // namespace pelmar
