// TAliasesConfigDlg ("エリアス　設定ダイアログ"): the aliases of
// "aliases.conf", one list line per alias: the name and its target.
//
//   TAliasesConfigDlg(parent, path): reads the file (LoadAliases).
//   AliasDisplayLine(first, second): the list line of an alias.
//   OK rewrites the file; a file that can't be written is reported and the
//   dialog stays open.
#pragma once

#include <QString>
#include <string>

#include "dialogs/confdlg.h"
#include "dialogs/listpanel.h"
#include "dialogs/settingsdialog.h"

class QLineEdit;
class QListWidget;
class QPushButton;

namespace pelmar {

class TAliasesConfigDlg : public TSettingsDialog {
 public:
  TAliasesConfigDlg(QWidget* parent, std::string path);

  static QString AliasDisplayLine(const QString& first, const QString& second);

  void LoadAliases(const std::string& path);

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
  std::string path_;
  TConfDlg conf_;
};

}  // namespace pelmar
