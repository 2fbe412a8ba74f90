// The header rules dialog.
#include "dialogs/headerconfigdlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "mail/mail.h"

namespace pelmar {

namespace {

// Edits the mail engine's two rule lists on two pages, each a TListPanel driven by its own
// TDataDlg. The constructor fills both controllers from the engine's lists under a shared lock,
// then Connect routes button, selection and text signals to them. Edits stay in the list widgets
// until Save stores both under the exclusive lock and reports the change. Captions hands a panel's
// label texts to its controller; slots without a label stay empty strings.
TDataDlg::TCaptions Captions(const TListPanel& panel) {
  TDataDlg::TCaptions captions;
  for (int i = 0; i < TListPanel::kMaxEdits; ++i)
    if (panel.Labels[i]) captions[i] = panel.Labels[i]->text();
  return captions;
}

// Binds a page's buttons, list and edits to its controller.
void Connect(QObject* owner, const TListPanel& panel, TDataDlg& data,
             const std::function<void()>& update) {
  // The lambdas hold a reference to the controller, not a copy, so it must stay alive and in place
  // while these signals can arrive.
  QObject::connect(panel.ButtonAdd, &QPushButton::clicked, owner, [&data] { data.AddLine(); });
  QObject::connect(panel.ButtonDel, &QPushButton::clicked, owner, [&data] { data.DeleteLine(); });
  QObject::connect(panel.ButtonEdit, &QPushButton::clicked, owner, [&data] { data.EditLine(); });
  QObject::connect(panel.List, &QListWidget::itemSelectionChanged, owner, [&data] {
    data.ShowSelected();
    data.UpdateButtons();
  });
  // A panel has five slots but fills one per label, so the unused ones are null and skipped.
  for (QLineEdit* edit : panel.Edits)
    if (edit) QObject::connect(edit, &QLineEdit::textChanged, owner, update);
}

}  // namespace

THeaderConfigDlg::THeaderConfigDlg(QWidget* parent, TMail& mail)
    : TSettingsDialog(parent, QStringLiteral("ヘッダ変換　設定ダイアログ")),
      ReplacePanel({QStringLiteral("パターン文字列:"), QStringLiteral("置き換え文字列:")}, false),
      AditionPanel({QStringLiteral("追加文字列:")}, false),
      CheckListBoxReplace(ReplacePanel.List),
      EditReplacePattern(ReplacePanel.Edits[0]),
      EditReplaceString(ReplacePanel.Edits[1]),
      LabelReplacePattern(ReplacePanel.Labels[0]),
      LabelReplaceString(ReplacePanel.Labels[1]),
      ButtonReplaceAdd(ReplacePanel.ButtonAdd),
      ButtonReplaceDel(ReplacePanel.ButtonDel),
      ButtonReplaceEdit(ReplacePanel.ButtonEdit),
      CheckListBoxAdition(AditionPanel.List),
      EditAditionString(AditionPanel.Edits[0]),
      LabelAditionString(AditionPanel.Labels[0]),
      ButtonAditionAdd(AditionPanel.ButtonAdd),
      ButtonAditionDel(AditionPanel.ButtonDel),
      ButtonAditionEdit(AditionPanel.ButtonEdit),
      mail_(mail) {
  auto* tabs = new QTabWidget;
  tabs->addTab(ReplacePanel.Widget, QStringLiteral("置換"));
  tabs->addTab(AditionPanel.Widget, QStringLiteral("追加"));
  SetBody(tabs);
  resize(560, 360);
  {
    // Filling the controllers reads the engine's lists, so a shared lock is enough; it is released
    // before any signal is connected.
    std::shared_lock lock(mail_.RulesLock());
    addition_ = std::make_unique<TDataDlg>(ButtonAditionAdd, ButtonAditionDel, ButtonAditionEdit,
                                           AditionPanel.Edits, Captions(AditionPanel),
                                           CheckListBoxAdition, mail_.Addition());
    replace_ = std::make_unique<TDataDlg>(ButtonReplaceAdd, ButtonReplaceDel, ButtonReplaceEdit,
                                          ReplacePanel.Edits, Captions(ReplacePanel),
                                          CheckListBoxReplace, mail_.Replace());
  }
  // UpdateButtons uses both controllers, whichever page the text changed on, so both must exist
  // before the first Connect.
  auto update = [this] { UpdateButtons(); };
  Connect(this, ReplacePanel, *replace_, update);
  Connect(this, AditionPanel, *addition_, update);
}

THeaderConfigDlg::~THeaderConfigDlg() = default;

void THeaderConfigDlg::UpdateButtons() {
  replace_->UpdateButtons();
  addition_->UpdateButtons();
}

TSettingsDialog::TSaveResult THeaderConfigDlg::Save() {
  {
    // One exclusive lock spans both Store calls, so a reader holding the shared lock can't meet
    // new additions beside old replacements.
    std::unique_lock lock(mail_.RulesLock());
    addition_->Store();
    replace_->Store();
  }
  // Called once the block above has released the lock, and after both lists are complete.
  mail_.RulesChanged();
  return TSaveResult::kSaved;
}

}  // namespace pelmar
