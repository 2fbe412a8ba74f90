// The TLS page of the SMTP/POP3 server dialog.
#include "dialogs/tlspage.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QVBoxLayout>

#include "dialogs/qtext.h"
#include "dialogs/settingslayout.h"

namespace pelmar {

// Builds the TLS settings form and moves its values between the widgets and a TMailOption. The
// constructor creates the edits and check boxes and sorts them into four titled groups; Fill then
// loads them and Apply reads them back. Apply checks nothing itself, so a caller should pass the
// fields from Numbers to the range check first. The port edits start at 0 because 0 is the value
// that turns a port off.
TTlsPage::TTlsPage()
    : EditTlsCertFile(new QLineEdit),
      EditTlsKeyFile(new QLineEdit),
      EditTlsCaFile(new QLineEdit),
      CheckBoxSmtpStartTls(new QCheckBox(QStringLiteral("STARTTLS を使用可能にする"))),
      EditSmtpsPort(new TNumberEdit(0, 65535)),
      EditSubmissionPort(new TNumberEdit(0, 65535)),
      CheckBoxPop3Stls(new QCheckBox(QStringLiteral("STLS を使用可能にする"))),
      EditPop3sPort(new TNumberEdit(0, 65535)),
      CheckBoxPop3TlsLogin(
          new QCheckBox(QStringLiteral("TLS 開始前の USER/PASS 認証を許可しない"))),
      CheckBoxDane(new QCheckBox(QStringLiteral("DANE (DNSSEC の TLSA レコード) に従う"))),
      CheckBoxMtaSts(new QCheckBox(QStringLiteral("MTA-STS ポリシーに従う"))) {
  auto* files = new QFormLayout;
  files->addRow(QStringLiteral("証明書チェーン ファイル"), EditTlsCertFile);
  files->addRow(QStringLiteral("秘密鍵 ファイル"), EditTlsKeyFile);
  files->addRow(QStringLiteral("追加の CA 証明書ファイル"), EditTlsCaFile);

  auto* smtp = new QFormLayout;
  smtp->addRow(CheckBoxSmtpStartTls);
  smtp->addRow(QStringLiteral("SMTPS ポート番号 (0: 使用しない)"), EditSmtpsPort);
  smtp->addRow(QStringLiteral("サブミッション ポート番号 (0: 使用しない)"), EditSubmissionPort);

  auto* pop3 = new QFormLayout;
  pop3->addRow(CheckBoxPop3Stls);
  pop3->addRow(QStringLiteral("POP3S ポート番号 (0: 使用しない)"), EditPop3sPort);
  pop3->addRow(CheckBoxPop3TlsLogin);

  auto* outgoing = new QFormLayout;
  outgoing->addRow(CheckBoxDane);
  outgoing->addRow(CheckBoxMtaSts);

  // The form layouts have no parent until Group installs them in a box. This layout belongs to the
  // page and takes in the boxes, so in the end the page owns every widget created above.
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Group(QStringLiteral("証明書"), files));
  layout->addWidget(Group(QStringLiteral("SMTPサーバ"), smtp));
  layout->addWidget(Group(QStringLiteral("POP3サーバ"), pop3));
  layout->addWidget(Group(QStringLiteral("配送先への TLS"), outgoing));
  layout->addStretch();
}

void TTlsPage::Fill(const TMailOption& o) {
  EditTlsCertFile->setText(ToQt(o.TlsCertFile));
  EditTlsKeyFile->setText(ToQt(o.TlsKeyFile));
  EditTlsCaFile->setText(ToQt(o.TlsCaFile));
  // Any value other than 0 shows as checked. Apply writes only 1 or 0, so a stored 2 comes back as
  // 1.
  CheckBoxSmtpStartTls->setChecked(o.SmtpStartTls != 0);
  EditSmtpsPort->setText(QString::number(o.SmtpsPort));
  EditSubmissionPort->setText(QString::number(o.SubmissionPort));
  CheckBoxPop3Stls->setChecked(o.Pop3Stls != 0);
  EditPop3sPort->setText(QString::number(o.Pop3sPort));
  CheckBoxPop3TlsLogin->setChecked(o.Pop3TlsLogin != 0);
  CheckBoxDane->setChecked(o.Dane != 0);
  CheckBoxMtaSts->setChecked(o.MtaSts != 0);
}

void TTlsPage::Apply(TMailOption& o) const {
  o.TlsCertFile = FromQt(EditTlsCertFile->text());
  o.TlsKeyFile = FromQt(EditTlsKeyFile->text());
  o.TlsCaFile = FromQt(EditTlsCaFile->text());
  o.SmtpStartTls = CheckBoxSmtpStartTls->isChecked() ? 1 : 0;
  // Number gives 0 for a text that is no number, and 0 means the port is not used. Without the
  // check of Numbers beforehand, a mistyped port would therefore be saved as switched off.
  o.SmtpsPort = EditSmtpsPort->Number();
  o.SubmissionPort = EditSubmissionPort->Number();
  o.Pop3Stls = CheckBoxPop3Stls->isChecked() ? 1 : 0;
  o.Pop3sPort = EditPop3sPort->Number();
  o.Pop3TlsLogin = CheckBoxPop3TlsLogin->isChecked() ? 1 : 0;
  o.Dane = CheckBoxDane->isChecked() ? 1 : 0;
  o.MtaSts = CheckBoxMtaSts->isChecked() ? 1 : 0;
}

// The entries point at the page's own edits, so the list is valid only while the page exists. The
// names are the ones a refusal shows to the user.
std::vector<TNumberField> TTlsPage::Numbers() const {
  return {{EditSmtpsPort, QStringLiteral("SMTPS ポート番号")},
          {EditSubmissionPort, QStringLiteral("サブミッション ポート番号")},
          {EditPop3sPort, QStringLiteral("POP3S ポート番号")}};
}

}  // namespace pelmar
