// THeaderConfigDlg ("ヘッダ変換　設定ダイアログ"): the header rules of the
// running mail engine: replacements (pattern, replacement) on the page
// "置換" and added header lines on the page "追加".
//
//   THeaderConfigDlg(parent, mail): shows the engine's current rules.
//   OK puts the edited rules into the engine's lists under its rule lock,
//   so SMTP sessions see either the old or the new rules, and marks them
//   changed: the engine writes "addition.dat" and "replace.dat" when it ends.
#pragma once

#include <memory>

#include "dialogs/datadlg.h"
#include "dialogs/listpanel.h"
#include "dialogs/settingsdialog.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace pelmar {

class TMail;

class THeaderConfigDlg : public TSettingsDialog {
 public:
  THeaderConfigDlg(QWidget* parent, TMail& mail);
  ~THeaderConfigDlg() override;

  TListPanel ReplacePanel;
  TListPanel AditionPanel;
  QListWidget* CheckListBoxReplace;
  QLineEdit* EditReplacePattern;
  QLineEdit* EditReplaceString;
  QLabel* LabelReplacePattern;
  QLabel* LabelReplaceString;
  QPushButton* ButtonReplaceAdd;
  QPushButton* ButtonReplaceDel;
  QPushButton* ButtonReplaceEdit;
  QListWidget* CheckListBoxAdition;
  QLineEdit* EditAditionString;
  QLabel* LabelAditionString;
  QPushButton* ButtonAditionAdd;
  QPushButton* ButtonAditionDel;
  QPushButton* ButtonAditionEdit;

 protected:
  TSaveResult Save() override;

 private:
  void UpdateButtons();

  TMail& mail_;
  std::unique_ptr<TDataDlg> replace_;
  std::unique_ptr<TDataDlg> addition_;
};

}  // namespace pelmar
