// TUserConfigDlg ("ユーザ　設定ダイアログ"): the local users and their POP3
// passwords of "user.conf". The list shows each user with a password mask;
// the passwords themselves are kept beside the list, one per line.
//
//   TUserConfigDlg(parent, path, policy): reads the file (LoadUsers);
//     `policy` holds the password rules a new password must pass.
//   UserDisplayLine(name, password): the list line of a user.
//   OK rewrites the file (mode 0600, passwords in their "==" form) under
//   its lock; a password the dialog left as it was read takes the one the
//   file holds now, so a POP3 password change made while the dialog was
//   open is kept. A file that can't be written is reported and the dialog
//   stays open.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "dialogs/confdlg.h"
#include "dialogs/listpanel.h"
#include "dialogs/settingsdialog.h"
#include "foundation/conf.h"
#include "mail/mailoption.h"

class QLineEdit;
class QListWidget;
class QPushButton;

namespace pelmar {

class TUserConfigDlg : public TSettingsDialog {
 public:
  TUserConfigDlg(QWidget* parent, std::string path, TMailOption policy);

  static QString UserDisplayLine(const QString& name, const QString& password);

  void LoadUsers(const std::string& path);
  void CheckListBoxClick();
  void ButtonAddClick();
  void ButtonEditClick();
  void ButtonDelClick();

  TListPanel Panel;
  QListWidget* CheckListBox;
  QLineEdit* Edit0;
  QLineEdit* Edit1;
  QPushButton* ButtonAdd;
  QPushButton* ButtonDel;
  QPushButton* ButtonEdit;

 protected:
  TSaveResult Save() override;

 private:
  // The stored password, or the typed one when the user changed it.
  std::string TypedPassword(int row) const;
  bool PasswordAccepted(const std::string& password);

  std::string path_;
  TMailOption policy_;
  TConfDlg conf_;
  std::vector<std::string> passwords_;  // CP932, one per list line
  // What each list line held when the file was read; none for added lines.
  std::vector<std::optional<TUserLine>> read_;
};

}  // namespace pelmar
