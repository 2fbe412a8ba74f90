// The auto-receive account list dialog.
#include "dialogs/automuaconfigdlg.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "dialogs/confdlg.h"
#include "dialogs/oneautomuaconfigdlg.h"
#include "dialogs/qtext.h"

namespace pelmar {

namespace {

// Edits the list of auto-receive accounts, with accounts_ as the data and CheckListBox as its
// view. Row n of the list stands for account n, so adding, editing and deleting must change both
// in step. LoadAccounts fills the two, the button handlers pass values through a
// TOneAutoMuaConfigDlg run by runEditor_, and Save writes accounts_ back to the data directory.
// Handlers block the list's signals while they change it, because itemChanged would otherwise be
// taken for a click on a check box.
const char* ActionText(int action) {
  switch (action) {
    case TOneAutoMua::kSync:
      return "メールボックスと同期する";
    case TOneAutoMua::kFlush:
      return "サーバから削除する";
    default:
      return "サーバに残す";
  }
}

}  // namespace

TAutoMuaConfigDlg::TAutoMuaConfigDlg(QWidget* parent, std::string dataDir)
    : TSettingsDialog(parent, QStringLiteral("自動受信　設定ダイアログ")),
      CheckListBox(new QListWidget),
      ButtonAdd(new QPushButton(QStringLiteral("追加"))),
      ButtonDel(new QPushButton(QStringLiteral("削除"))),
      ButtonEdit(new QPushButton(QStringLiteral("編集"))),
      dataDir_(std::move(dataDir)),
      runEditor_([](TOneAutoMuaConfigDlg& dialog) { return dialog.exec() == QDialog::Accepted; }) {
  CheckListBox->setSelectionMode(QAbstractItemView::SingleSelection);
  auto* body = new QWidget;
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ButtonAdd);
  buttons->addWidget(ButtonDel);
  buttons->addWidget(ButtonEdit);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(CheckListBox);
  layout->addLayout(buttons);
  SetBody(body);
  resize(560, 320);
  connect(CheckListBox, &QListWidget::itemSelectionChanged, this,
          &TAutoMuaConfigDlg::UpdateButtons);
  connect(CheckListBox, &QListWidget::itemChanged, this,
          &TAutoMuaConfigDlg::CheckListBoxClickCheck);
  connect(CheckListBox, &QListWidget::itemDoubleClicked, this, &TAutoMuaConfigDlg::ButtonEditClick);
  connect(ButtonAdd, &QPushButton::clicked, this, &TAutoMuaConfigDlg::ButtonAddClick);
  connect(ButtonEdit, &QPushButton::clicked, this, &TAutoMuaConfigDlg::ButtonEditClick);
  connect(ButtonDel, &QPushButton::clicked, this, &TAutoMuaConfigDlg::ButtonDelClick);
  // The signals are connected already, so LoadAccounts blocks them while it fills the list and
  // then sets the buttons itself.
  LoadAccounts(dataDir_);
}

QString TAutoMuaConfigDlg::AccountDisplayLine(const TOneAutoMua& a) {
  QString interval = a.Interval == 0 ? QStringLiteral("自動受信しない")
                                     : QStringLiteral("%1分間隔").arg(a.Interval);
  QString head = QStringLiteral("[%1] %2:%3 %4 -> %5 ")
                     .arg(interval, ToQt(a.Server))
                     .arg(a.Port)
                     .arg(ToQt(a.User), ToQt(a.Distnation));
  QString action = QString::fromUtf8(ActionText(a.Action));
  // The keeping time is shown only for kKeep with a nonzero Keep: 30 gives "30分間サーバに残す", while 0
  // gives just "サーバに残す".
  if (a.Action == TOneAutoMua::kKeep && a.Keep != 0)
    return head + QStringLiteral("%1分間").arg(a.Keep) + action;
  return head + action;
}

// Rows are appended in the order of accounts_, which sets up the match between row and account
// index. Messages from loading are collected but not shown.
void TAutoMuaConfigDlg::LoadAccounts(const std::string& dataDir) {
  std::vector<std::pair<int, std::string>> messages;
  accounts_.Load(dataDir, messages);
  QSignalBlocker block(CheckListBox);
  for (const TOneAutoMua& account : accounts_) AppendLine(account);
  UpdateButtons();
}

void TAutoMuaConfigDlg::AppendLine(const TOneAutoMua& account) {
  AppendCheckedLine(*CheckListBox, AccountDisplayLine(account), account.Flg != 0);
}

int TAutoMuaConfigDlg::Selected() const {
  QListWidgetItem* item = CheckListBox->currentItem();
  // An item can be current without being selected, so both are checked; -1 means that no account
  // is chosen.
  return item && item->isSelected() ? CheckListBox->row(item) : -1;
}

void TAutoMuaConfigDlg::UpdateButtons() {
  bool selected = Selected() >= 0;
  ButtonDel->setEnabled(selected);
  ButtonEdit->setEnabled(selected);
}

void TAutoMuaConfigDlg::CheckListBoxClickCheck(QListWidgetItem* item) {
  if (TOneAutoMua* account = accounts_.At(CheckListBox->row(item)))
    account->Flg = item->checkState() == Qt::Checked ? 1 : 0;
}

void TAutoMuaConfigDlg::TakeValues(const TOneAutoMuaConfigDlg& dialog, TOneAutoMua& account) {
  account.Interval = dialog.Interval();
  account.Server = FromQt(dialog.EditServer->text());
  account.Port = dialog.Port();
  account.User = FromQt(dialog.EditUser->text());
  account.Pass = FromQt(dialog.EditPass->text());
  account.Distnation = FromQt(dialog.EditDistnation->text());
  account.Keep = dialog.Keep();
  // A negative Action means the editor has no choice to report, and the account then keeps the
  // action it had. ButtonAddClick therefore sets kKeep before calling this.
  if (dialog.Action() >= 0) account.Action = dialog.Action();
}

void TAutoMuaConfigDlg::ButtonAddClick() {
  TOneAutoMuaConfigDlg dialog(this);
  // A new account starts with interval 0, which is no automatic receiving, and with port 110, the
  // standard POP3 port.
  dialog.SetValues(0, {}, 0, TOneAutoMua::kKeep, {}, {}, {}, 110);
  if (!runEditor_(dialog)) return;
  // The account is created only after the editor was accepted, so cancelling leaves no empty entry
  // behind.
  TOneAutoMua& account = accounts_.Add();
  account.Action = TOneAutoMua::kKeep;
  TakeValues(dialog, account);
  account.Flg = 1;
  QSignalBlocker block(CheckListBox);
  AppendLine(account);
}

void TAutoMuaConfigDlg::ButtonEditClick() {
  int row = Selected();
  TOneAutoMua* account = accounts_.At(row);
  // Covers the row -1 that Selected returns when nothing is chosen.
  if (!account) return;
  TOneAutoMuaConfigDlg dialog(this);
  dialog.SetValues(account->Interval, ToQt(account->Server), account->Keep, account->Action,
                   ToQt(account->Distnation), ToQt(account->Pass), ToQt(account->User),
                   account->Port);
  if (!runEditor_(dialog)) return;
  // An untouched password keeps the stored bytes, even those no widget can show.
  std::string pass = account->Pass;
  // Compared in the widget's form, since converting to text and back may not give the same bytes.
  // The copy in pass is needed because TakeValues overwrites the stored password.
  bool passTouched = dialog.EditPass->text() != ToQt(pass);
  TakeValues(dialog, *account);
  if (!passTouched) account->Pass = pass;
  QSignalBlocker block(CheckListBox);
  CheckListBox->item(row)->setText(AccountDisplayLine(*account));
}

void TAutoMuaConfigDlg::ButtonDelClick() {
  int row = Selected();
  // The account goes first, and the row is removed only if that worked, so list and data stay in
  // step.
  if (!accounts_.Delete(row)) return;
  QSignalBlocker block(CheckListBox);
  // takeItem hands the item over to the caller, hence the delete. With the signals blocked, the
  // change of selection goes unreported and UpdateButtons has to be called by hand.
  delete CheckListBox->takeItem(row);
  UpdateButtons();
}

// Edits and check marks live only in accounts_ until this writes them out.
TSettingsDialog::TSaveResult TAutoMuaConfigDlg::Save() {
  if (!accounts_.Save(dataDir_)) return WriteFailed(dataDir_);
  return TSaveResult::kSaved;
}

}  // namespace pelmar
