// TSettingsDialog: what every settings dialog shares. A modal form that
// stays on top, with the dialog font and the buttons "OK" (default) and
// "キャンセル". "OK" calls the dialog's Save; a saved dialog shows the notice
// that the settings apply at the next server start and closes, a refused or
// failed save keeps the dialog open with the user's input.
//
//   Save(): kSaved, kRefused (the dialog already showed why), or kFailed (a
//     file could not be written: an error box names it).
//   DialogFont() / FixedFont(): the dialog font and the fixed-pitch font of
//     lists that align columns.
#pragma once

#include <QDialog>
#include <QFont>
#include <QString>
#include <string>

class QBoxLayout;
class QPushButton;

namespace pelmar {

QFont DialogFont();
QFont FixedFont();

class TSettingsDialog : public QDialog {
 public:
  enum class TSaveResult { kSaved, kRefused, kFailed };

  QPushButton* ButtonOk;
  QPushButton* ButtonCancel;

  void ButtonOkClick();

 protected:
  TSettingsDialog(QWidget* parent, const QString& caption);
  // Puts `body` above the row of OK and キャンセル.
  void SetBody(QWidget* body);
  virtual TSaveResult Save() = 0;
  // Reports a file that could not be written; gives kFailed.
  TSaveResult WriteFailed(const std::string& path);
};

}  // namespace pelmar
