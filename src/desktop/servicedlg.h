// TServiceDlg: "サービス設定", the dialog that installs and removes the
// service and starts, stops and sets its start type, through the service
// control it is handed. Every button runs its operation, ignores the result
// (the state fields show the outcome) and shows the state again. A warning
// line says when the service's POP3 server takes passwords in clear although
// TLS is set up in its mail.conf.
//
//   TServiceDlg(parent, control): shows the state at once; exec() runs it.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace pelmar {

class TServiceControl;

class TServiceDlg : public QDialog {
  Q_OBJECT

 public:
  TServiceDlg(QWidget* parent, const TServiceControl& control);

  // State field texts of the service manager's numbers.
  static QString StateText(int state);
  static QString StartTypeText(int startType, const QString& previous);

  QPushButton* ButtonInstall;
  QPushButton* ButtonUninstall;
  QPushButton* ButtonState;
  QPushButton* ButtonStart;
  QPushButton* ButtonStop;
  QPushButton* ButtonManual;
  QPushButton* ButtonAuto;
  QPushButton* ButtonDisable;
  QPushButton* ButtonOk;
  QLineEdit* Edit1;
  QLineEdit* Edit2;
  QLabel* Label2;
  QLabel* LabelPop3Warning;

  void ShowState();

 private:
  void Run(bool (TServiceControl::*operation)() const);

  const TServiceControl& control_;
};

}  // namespace pelmar
