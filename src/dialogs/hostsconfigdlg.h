// THostsConfigDlg ("ホスト　設定ダイアログ"): the smart hosts of "hosts.conf":
// per target domain the relay server, its port and optionally the SMTP AUTH
// user and password. The list never shows a password: it shows a mask, and
// the passwords are kept beside the list, one per line.
//
//   THostsConfigDlg(parent, path): reads the file; lines that are no
//     complete entry (a user without password, for one) are left out.
//   HostDisplayLine(domain, server, port, user, password): the list line.
//   OK rewrites the file (mode 0600); a file that can't be written is
//   reported and the dialog stays open.
#pragma once

#include <QString>
#include <string>
#include <vector>

#include "dialogs/confdlg.h"
#include "dialogs/listpanel.h"
#include "dialogs/settingsdialog.h"

class QCheckBox;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace pelmar {

class THostsConfigDlg : public TSettingsDialog {
 public:
  THostsConfigDlg(QWidget* parent, std::string path);

  static QString HostDisplayLine(const QString& domain, const QString& server, int port,
                                 const QString& user, const QString& password);

  void CheckListBoxClick();
  void CheckBoxSmtpAuthClick();
  void ButtonAddClick();
  void ButtonEditClick();
  void ButtonDelClick();

  TListPanel Panel;
  QListWidget* CheckListBox;
  QLineEdit* EditDomain;
  QLineEdit* EditServer;
  QLineEdit* EditPort;
  QLineEdit* EditUser;
  QLineEdit* EditPass;
  QCheckBox* CheckBoxSmtpAuth;
  QPushButton* ButtonAdd;
  QPushButton* ButtonDel;
  QPushButton* ButtonEdit;

 protected:
  TSaveResult Save() override;

 private:
  void Load();
  void PortChanged();
  QString ComposedLine() const;

  std::string path_;
  TConfDlg conf_;
  std::vector<std::string> passwords_;  // CP932, one per list line; empty without user
};

}  // namespace pelmar
