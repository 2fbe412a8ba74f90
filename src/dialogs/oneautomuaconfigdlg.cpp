// The dialog of one auto-receive account.
#include "dialogs/oneautomuaconfigdlg.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <climits>

#include "dialogs/messagebox.h"
#include "dialogs/numberedit.h"
#include "dialogs/settingsdialog.h"

namespace pelmar {

// Builds the form for one auto-receive account and checks it when OK is pressed. SetValues fills
// the widgets, ButtonOkClick tests the required texts and then the number ranges, and the dialog
// closes as accepted only when both pass. Nothing is stored here: the entries stay in the widgets,
// where the caller reads the texts directly and the numbers and the action through the getters.
TOneAutoMuaConfigDlg::TOneAutoMuaConfigDlg(QWidget* parent)
    : QDialog(parent),
      EditInterval(new TNumberEdit(0, INT_MAX)),
      EditServer(new QLineEdit),
      EditPort(new TNumberEdit(1, 65535)),
      EditUser(new QLineEdit),
      EditPass(new QLineEdit),
      EditDistnation(new QLineEdit),
      RadioButtonAction0(new QRadioButton(QStringLiteral("サーバに残す"))),
      EditKeep(new TNumberEdit(0, INT_MAX)),
      RadioButtonAction1(new QRadioButton(QStringLiteral("メールボックスと同期する"))),
      RadioButtonAction2(new QRadioButton(QStringLiteral("サーバから削除する"))),
      ButtonOk(new QPushButton(QStringLiteral("OK"))),
      ButtonCancel(new QPushButton(QStringLiteral("キャンセル"))) {
  setWindowTitle(QStringLiteral("自動受信　個別設定ダイアログ"));
  setModal(true);
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setFont(DialogFont());
  EditPass->setEchoMode(QLineEdit::Password);

  // Zero margins keep the wrapped edit aligned with the plain rows of the form, and the stretch
  // holds the unit label next to its edit.
  auto unit = [](QWidget* edit, const QString& text) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(edit);
    layout->addWidget(new QLabel(text));
    layout->addStretch();
    return row;
  };
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("受信間隔"), unit(EditInterval, QStringLiteral("分")));
  form->addRow(QStringLiteral("サーバ"), EditServer);
  form->addRow(QStringLiteral("ポート"), EditPort);
  form->addRow(QStringLiteral("ユーザ名"), EditUser);
  form->addRow(QStringLiteral("パスワード"), EditPass);
  form->addRow(QStringLiteral("配信先"), EditDistnation);

  auto* sync = new QGroupBox(QStringLiteral("同期"));
  auto* keepRow = new QHBoxLayout;
  keepRow->addWidget(RadioButtonAction0);
  keepRow->addWidget(EditKeep);
  keepRow->addWidget(new QLabel(QStringLiteral("分")));
  keepRow->addStretch();
  auto* syncLayout = new QVBoxLayout(sync);
  // Nesting this row in the group box's layout gives its radio button the same parent as the other
  // two, and that shared parent is what makes the three exclusive.
  syncLayout->addLayout(keepRow);
  syncLayout->addWidget(RadioButtonAction1);
  syncLayout->addWidget(RadioButtonAction2);

  ButtonOk->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ButtonOk);
  buttons->addWidget(ButtonCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(sync);
  layout->addLayout(buttons);
  connect(ButtonOk, &QPushButton::clicked, this, &TOneAutoMuaConfigDlg::ButtonOkClick);
  connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// setText bypasses the validators, so a number out of range is shown as given and refused only at
// OK; a port of 0, for example, appears as "0" but fails the range 1 to 65535.
void TOneAutoMuaConfigDlg::SetValues(int interval, const QString& server, int keep, int action,
                                     const QString& distnation, const QString& pass,
                                     const QString& user, int port) {
  EditInterval->setText(QString::number(interval));
  EditServer->setText(server);
  EditKeep->setText(QString::number(keep));
  EditDistnation->setText(distnation);
  EditPass->setText(pass);
  EditUser->setText(user);
  EditPort->setText(QString::number(port));
  QRadioButton* buttons[] = {RadioButtonAction0, RadioButtonAction1, RadioButtonAction2};
  // Another value checks no button; in a fresh dialog Action() then returns -1.
  if (action >= 0 && action <= 2) buttons[action]->setChecked(true);
}

void TOneAutoMuaConfigDlg::ButtonOkClick() {
  // The table's order decides which refusal appears first. The password isn't listed, so an empty
  // one is accepted.
  const std::pair<const QLineEdit*, const char*> required[] = {
      {EditServer, "サーバが指定されていません。"},
      {EditUser, "ユーザ名が指定されていません。"},
      {EditDistnation, "配信先が指定されていません。"},
  };
  for (const auto& [edit, refusal] : required) {
    if (!edit->text().isEmpty()) continue;
    ShowMessage(this, QMessageBox::Critical, QString::fromUtf8(refusal));
    return;
  }
  // The keep time must be in range even when the chosen action isn't the one beside it.
  if (!CheckNumbers(this, {{EditInterval, QStringLiteral("受信間隔")},
                           {EditPort, QStringLiteral("ポート")},
                           {EditKeep, QStringLiteral("サーバに残す時間")}}))
    return;
  accept();
}

int TOneAutoMuaConfigDlg::Interval() const { return EditInterval->Number(); }
int TOneAutoMuaConfigDlg::Port() const { return EditPort->Number(); }
int TOneAutoMuaConfigDlg::Keep() const { return EditKeep->Number(); }

int TOneAutoMuaConfigDlg::Action() const {
  if (RadioButtonAction0->isChecked()) return 0;
  if (RadioButtonAction1->isChecked()) return 1;
  if (RadioButtonAction2->isChecked()) return 2;
  return -1;
}

}  // namespace pelmar
