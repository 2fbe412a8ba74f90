// The IMAP page of the SMTP/POP3 server dialog.
#include "dialogs/imappage.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QVBoxLayout>
#include <climits>

#include "dialogs/qtext.h"
#include "dialogs/settingslayout.h"

namespace pelmar {

// Builds the IMAP settings page and carries its values between the controls and a TMailOption.
// Fill copies the options into the controls and Apply copies them back. In between, the controls
// hold the only edited state, because the page keeps no options of its own. Numbers hands the
// number edits to the dialog, which must check them before it calls Apply.
TImapPage::TImapPage()
    : EditImapBindAddr(new QLineEdit),
      EditImapPort(new TNumberEdit(1, 65535)),
      EditImapsPort(new TNumberEdit(0, 65535)),
      CheckBoxImapStartTls(new QCheckBox(QStringLiteral("STARTTLS を使用可能にする"))),
      CheckBoxImapTlsLogin(new QCheckBox(
          QStringLiteral("TLS 開始前のパスワード認証を許可しない (ループバックを除く)"))),
      EditImapServerTimeOut(new TNumberEdit(30, INT_MAX)),
      EditImapSessions(new TNumberEdit(1, 100000)),
      EditImapSessionsPerUser(new TNumberEdit(0, INT_MAX)) {
  auto* listen = new QFormLayout;
  listen->addRow(QStringLiteral("バインド アドレス"), EditImapBindAddr);
  listen->addRow(QStringLiteral("ポート番号"), EditImapPort);
  listen->addRow(QStringLiteral("IMAPS ポート番号 (0: 使用しない)"), EditImapsPort);
  listen->addRow(CheckBoxImapStartTls);
  listen->addRow(CheckBoxImapTlsLogin);

  auto* sessions = new QFormLayout;
  sessions->addRow(QStringLiteral("コマンド間のタイムアウト (秒)"), EditImapServerTimeOut);
  sessions->addRow(QStringLiteral("ログイン中のセッション数の上限"), EditImapSessions);
  sessions->addRow(QStringLiteral("1ユーザ・1アドレスのセッション数 (0: 制限なし)"),
                   EditImapSessionsPerUser);

  // Constructing the layout with `this` installs it on the page, so the group boxes added below
  // become children of the page and are deleted with it.
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Group(QStringLiteral("待ち受け"), listen));
  layout->addWidget(Group(QStringLiteral("セッション"), sessions));
  // The stretch takes the spare height, which keeps both groups at the top when another tab makes
  // the dialog taller.
  layout->addStretch();
}

void TImapPage::Fill(const TMailOption& o) {
  EditImapBindAddr->setText(ListText(o.ImapBindAddr));
  EditImapPort->setText(QString::number(o.ImapPort));
  EditImapsPort->setText(QString::number(o.ImapsPort));
  // A nonzero flag of whatever value shows as ticked, while Apply writes back only 1 or 0. A
  // stored 2 would therefore come back as 1.
  CheckBoxImapStartTls->setChecked(o.ImapStartTls != 0);
  CheckBoxImapTlsLogin->setChecked(o.ImapTlsLogin != 0);
  EditImapServerTimeOut->setText(QString::number(o.ImapServerTimeOut));
  EditImapSessions->setText(QString::number(o.ImapSessions));
  EditImapSessionsPerUser->setText(QString::number(o.ImapSessionsPerUser));
}

void TImapPage::Apply(TMailOption& o) const {
  o.ImapBindAddr = ListValues(EditImapBindAddr->text());
  // Number() is read without a check here, so Apply relies on the caller having passed Numbers()
  // through the range check first.
  o.ImapPort = EditImapPort->Number();
  o.ImapsPort = EditImapsPort->Number();
  o.ImapStartTls = CheckBoxImapStartTls->isChecked() ? 1 : 0;
  o.ImapTlsLogin = CheckBoxImapTlsLogin->isChecked() ? 1 : 0;
  o.ImapServerTimeOut = EditImapServerTimeOut->Number();
  o.ImapSessions = EditImapSessions->Number();
  o.ImapSessionsPerUser = EditImapSessionsPerUser->Number();
}

// Holds all five number edits of the page; a new one has to be added here too, or the dialog would
// apply it unchecked. The names say more than the row captions (IMAP ポート番号 for ポート番号) because the
// dialog merges them with the SMTP and POP3 fields.
std::vector<TNumberField> TImapPage::Numbers() const {
  return {{EditImapPort, QStringLiteral("IMAP ポート番号")},
          {EditImapsPort, QStringLiteral("IMAPS ポート番号")},
          {EditImapServerTimeOut, QStringLiteral("IMAP コマンド間のタイムアウト")},
          {EditImapSessions, QStringLiteral("IMAP セッション数の上限")},
          {EditImapSessionsPerUser, QStringLiteral("1ユーザ・1アドレスのセッション数")}};
}

}  // namespace pelmar
