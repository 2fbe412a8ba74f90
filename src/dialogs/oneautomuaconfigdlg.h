// TOneAutoMuaConfigDlg ("自動受信　個別設定ダイアログ"): one auto-receive
// account: interval, server, port, user, password, destination and what to
// do with fetched mail on the server.
//
//   SetValues(...): fills the edits and checks the action's button.
//   ButtonOkClick(): refuses an empty server, user or destination (in that
//     order, the first failure only) and a number outside its range with an
//     error box and stays open; otherwise closes with OK.
//   Interval(), Port(), Keep(): the decimal values of their edits (0 for a
//     text that is no number); Action(): 0, 1 or 2 by the checked button,
//     -1 when none is checked.
#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QRadioButton;
class QPushButton;

namespace pelmar {

class TNumberEdit;

class TOneAutoMuaConfigDlg : public QDialog {
 public:
  explicit TOneAutoMuaConfigDlg(QWidget* parent);

  void SetValues(int interval, const QString& server, int keep, int action,
                 const QString& distnation, const QString& pass, const QString& user, int port);
  void ButtonOkClick();

  int Interval() const;
  int Port() const;
  int Keep() const;
  int Action() const;

  TNumberEdit* EditInterval;
  QLineEdit* EditServer;
  TNumberEdit* EditPort;
  QLineEdit* EditUser;
  QLineEdit* EditPass;
  QLineEdit* EditDistnation;
  QRadioButton* RadioButtonAction0;
  TNumberEdit* EditKeep;
  QRadioButton* RadioButtonAction1;
  QRadioButton* RadioButtonAction2;
  QPushButton* ButtonOk;
  QPushButton* ButtonCancel;
};

}  // namespace pelmar
