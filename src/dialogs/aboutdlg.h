// TAboutDlg ("バージョン情報"): the application name, the version, the
// program icon and a logo; a click on the logo opens the home page.
//
//   TAboutDlg(parent, version, homePage): `homePage` is the address the
//     logo opens; with an empty address the logo is disabled.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

namespace pelmar {

class TAboutDlg : public QDialog {
 public:
  TAboutDlg(QWidget* parent, const QString& version, const QString& homePage);

  QLabel* LabelApplicationName;
  QLabel* LabelNotice;
  QLabel* Label3;
  QLabel* LabelVersion;
  QLabel* Logo;
  QPushButton* ButtonOk;

  // What a click on the logo does.
  void LogoClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QString homePage_;
};

}  // namespace pelmar
