// The mail authentication page of the SMTP/POP3 server dialog.
#include "dialogs/authpage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "dialogs/qtext.h"
#include "dialogs/settingslayout.h"

namespace pelmar {

namespace {

// In the order of TDmarcAction.
QComboBox* DmarcActionCombo() {
  // The item index is the stored value: Fill selects by the enum's number and Apply casts the
  // index back, so the third item, index 2, becomes the TDmarcAction of value 2. An item moved or
  // inserted here without the same change in the enum would store another action than the one
  // shown.
  auto* combo = new QComboBox;
  combo->addItems({QStringLiteral("そのまま配送する"), QStringLiteral("迷惑メールとして配送する"),
                   QStringLiteral("受信を拒否する")});
  return combo;
}

}  // namespace

// Both DMARC combo boxes come from the same helper, so they offer the same actions in the same
// order. The page starts without any settings; Fill has to run before the user sees it, or Apply
// would write the widgets' defaults into the options.
TAuthPage::TAuthPage()
    : CheckBoxMailAuth(new QCheckBox(
          QStringLiteral("外部からのメールの SPF と DKIM 署名を検査し、結果を記録する"))),
      CheckBoxSpfReject(new QCheckBox(QStringLiteral("SPF の検査に失敗した送信者を拒否する"))),
      ComboDmarcReject(DmarcActionCombo()),
      ComboDmarcQuarantine(DmarcActionCombo()),
      CheckBoxDkimSign(
          new QCheckBox(QStringLiteral("ローカルドメインから外部へ送るメールに DKIM 署名する"))),
      EditSrsSecretFile(new QLineEdit) {
  auto* received = new QFormLayout;
  received->addRow(CheckBoxMailAuth);
  received->addRow(CheckBoxSpfReject);

  auto* dmarc = new QFormLayout;
  dmarc->addRow(QStringLiteral("p=reject に不合格のメール"), ComboDmarcReject);
  dmarc->addRow(QStringLiteral("p=quarantine に不合格のメール"), ComboDmarcQuarantine);

  auto* sending = new QFormLayout;
  sending->addRow(CheckBoxDkimSign);
  // A row added as a single widget spans the label and field columns, which gives this long note
  // the full width.
  sending->addRow(
      new QLabel(QStringLiteral("署名の鍵は pelmar dkim keygen ドメイン名 で作成します (鍵のない"
                                "ドメインは署名しません)。")));
  sending->addRow(QStringLiteral("SRS の秘密鍵ファイル (転送メール)"), EditSrsSecretFile);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Group(QStringLiteral("受信メールの検査"), received));
  layout->addWidget(Group(QStringLiteral("DMARC ポリシー"), dmarc));
  layout->addWidget(Group(QStringLiteral("送信メール"), sending));
  layout->addStretch();
}

void TAuthPage::Fill(const TMailOption& o) {
  CheckBoxMailAuth->setChecked(o.MailAuth != 0);
  CheckBoxSpfReject->setChecked(o.SpfReject != 0);
  ComboDmarcReject->setCurrentIndex(static_cast<int>(o.DmarcReject));
  ComboDmarcQuarantine->setCurrentIndex(static_cast<int>(o.DmarcQuarantine));
  CheckBoxDkimSign->setChecked(o.DkimSign != 0);
  EditSrsSecretFile->setText(ToQt(o.SrsSecretFile));
}

// Overwrites just the options this page shows and leaves the others in o untouched. Flags come
// back as 0 or 1, whatever nonzero number Fill found. The secret file's path is taken as typed,
// without trimming.
void TAuthPage::Apply(TMailOption& o) const {
  o.MailAuth = CheckBoxMailAuth->isChecked() ? 1 : 0;
  o.SpfReject = CheckBoxSpfReject->isChecked() ? 1 : 0;
  o.DmarcReject = static_cast<TDmarcAction>(ComboDmarcReject->currentIndex());
  o.DmarcQuarantine = static_cast<TDmarcAction>(ComboDmarcQuarantine->currentIndex());
  o.DkimSign = CheckBoxDkimSign->isChecked() ? 1 : 0;
  o.SrsSecretFile = FromQt(EditSrsSecretFile->text());
}

}  // namespace pelmar
