// TAutoMuaConfigDlg ("自動受信　設定ダイアログ"): the list of auto-receive
// accounts, one line per account, checked while the account is enabled.
// Accounts are added and edited in TOneAutoMuaConfigDlg.
//
//   TAutoMuaConfigDlg(parent, dataDir): LoadAccounts.
//   LoadAccounts(dataDir): every account file of the data directory that
//     can be read; files that are rejected are not listed and are never
//     overwritten or removed.
//   AccountDisplayLine(account): the list line of an account.
//   SetEditorRunner(run): how the account dialog is shown (tests fill it in
//     instead of blocking); by default it is executed modally.
//   OK writes the accounts to the lowest free file numbers in list order and
//   removes the files of deleted accounts; a file that can't be written is
//   reported and the dialog stays open.
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "automua/automualist.h"
#include "dialogs/settingsdialog.h"

class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace pelmar {

class TOneAutoMuaConfigDlg;

class TAutoMuaConfigDlg : public TSettingsDialog {
 public:
  // True when the account dialog was closed with OK.
  using TEditorRunner = std::function<bool(TOneAutoMuaConfigDlg& dialog)>;

  TAutoMuaConfigDlg(QWidget* parent, std::string dataDir);

  static QString AccountDisplayLine(const TOneAutoMua& account);

  void LoadAccounts(const std::string& dataDir);
  void SetEditorRunner(TEditorRunner run) { runEditor_ = std::move(run); }
  void UpdateButtons();
  void CheckListBoxClickCheck(QListWidgetItem* item);
  void ButtonAddClick();
  void ButtonEditClick();
  void ButtonDelClick();

  TAutoMuaList& Accounts() { return accounts_; }

  QListWidget* CheckListBox;
  QPushButton* ButtonAdd;
  QPushButton* ButtonDel;
  QPushButton* ButtonEdit;

 protected:
  TSaveResult Save() override;

 private:
  int Selected() const;
  void AppendLine(const TOneAutoMua& account);
  // Takes the dialog's values into the account; the action only when a
  // button is checked.
  static void TakeValues(const TOneAutoMuaConfigDlg& dialog, TOneAutoMua& account);

  std::string dataDir_;
  TAutoMuaList accounts_;
  TEditorRunner runEditor_;
};

}  // namespace pelmar
