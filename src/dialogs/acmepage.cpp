// The ACME page of the SMTP/POP3 server dialog.
#include "dialogs/acmepage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QVBoxLayout>

#include "dialogs/qtext.h"
#include "dialogs/settingslayout.h"
#include "foundation/settingstable.h"

namespace pelmar {

namespace {

// Shows the ACME settings of a TMailOption in a form and writes the edited values back. The
// constructor builds the widgets, Fill copies options into them, and Apply copies them back, with
// this helper cutting the two list fields into words. Apply checks no ranges itself; Numbers hands
// the number fields to the caller for that, so the check belongs before Apply. Both combo boxes
// carry their value as the item index, which ties the item order to the enums.
std::vector<std::string> Words(const QString& text) {
  std::vector<std::string> words;
  // Only the plain space separates, and empty parts are dropped: "a  b " gives "a" and "b", and a
  // blank field gives an empty list. A tab or a full-width space stays inside its word.
  for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
    words.push_back(FromQt(word));
  return words;
}

}  // namespace

TAcmePage::TAcmePage()
    : EditAcmeNames(new QLineEdit),
      CheckBoxAcmeAcceptTerms(new QCheckBox(QStringLiteral("CA の利用規約に同意する"))),
      EditAcmeDirectory(new QLineEdit),
      EditAcmeContact(new QLineEdit),
      ComboAcmeChallenge(new QComboBox),
      EditAcmeHttpPort(new TNumberEdit(1, 65535)),
      EditAcmeTlsPort(new TNumberEdit(1, 65535)),
      EditAcmeWebroot(new QLineEdit),
      ComboAcmeKeyType(new QComboBox),
      EditAcmeRetry(new TNumberEdit(1, 86400)) {
  // Fill and Apply cast between item index and enum value, so the second item, index 1, is stored
  // as the TAcmeChallenge of value 1. Moving or inserting an item without the same change in the
  // enum would store another choice than the one shown. The key types below follow the same rule.
  ComboAcmeChallenge->addItems({QStringLiteral("自動 (tls-alpn-01 / http-01)"),
                                QStringLiteral("http-01"), QStringLiteral("tls-alpn-01")});
  ComboAcmeKeyType->addItems({QStringLiteral("ECDSA P-256"), QStringLiteral("RSA 2048")});

  auto* certificate = new QFormLayout;
  certificate->addRow(QStringLiteral("ホスト名 (空白区切り、空: 使用しない)"), EditAcmeNames);
  certificate->addRow(QStringLiteral("鍵の種類"), ComboAcmeKeyType);

  auto* ca = new QFormLayout;
  ca->addRow(QStringLiteral("ディレクトリ URL"), EditAcmeDirectory);
  ca->addRow(QStringLiteral("連絡先メールアドレス"), EditAcmeContact);
  ca->addRow(CheckBoxAcmeAcceptTerms);
  ca->addRow(QStringLiteral("失敗後の再試行 (秒)"), EditAcmeRetry);

  auto* proof = new QFormLayout;
  proof->addRow(QStringLiteral("認証方式"), ComboAcmeChallenge);
  proof->addRow(QStringLiteral("http-01 ポート番号"), EditAcmeHttpPort);
  proof->addRow(QStringLiteral("tls-alpn-01 ポート番号"), EditAcmeTlsPort);
  proof->addRow(QStringLiteral("Web サーバの公開フォルダ (http-01)"), EditAcmeWebroot);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Group(QStringLiteral("証明書の自動取得"), certificate));
  layout->addWidget(Group(QStringLiteral("認証局 (CA)"), ca));
  layout->addWidget(Group(QStringLiteral("ホスト名の確認"), proof));
  layout->addStretch();
}

void TAcmePage::Fill(const TMailOption& o) {
  EditAcmeNames->setText(ToQt(settings::Joined(o.AcmeNames)));
  CheckBoxAcmeAcceptTerms->setChecked(o.AcmeAcceptTerms != 0);
  EditAcmeDirectory->setText(ToQt(o.AcmeDirectory));
  EditAcmeContact->setText(ToQt(settings::Joined(o.AcmeContact)));
  ComboAcmeChallenge->setCurrentIndex(static_cast<int>(o.AcmeChallenge));
  EditAcmeHttpPort->setText(QString::number(o.AcmeHttpPort));
  EditAcmeTlsPort->setText(QString::number(o.AcmeTlsPort));
  EditAcmeWebroot->setText(ToQt(o.AcmeWebroot));
  ComboAcmeKeyType->setCurrentIndex(static_cast<int>(o.AcmeKeyType));
  EditAcmeRetry->setText(QString::number(o.AcmeRetry));
}

void TAcmePage::Apply(TMailOption& o) const {
  o.AcmeNames = Words(EditAcmeNames->text());
  // Names past the limit are cut from the end without a message; the first kMaxAcmeNames are kept
  // in the order typed. The contacts below are cut the same way at kMaxListEntries.
  if (o.AcmeNames.size() > kMaxAcmeNames) o.AcmeNames.resize(kMaxAcmeNames);
  o.AcmeAcceptTerms = CheckBoxAcmeAcceptTerms->isChecked() ? 1 : 0;
  o.AcmeDirectory = FromQt(EditAcmeDirectory->text().trimmed());
  o.AcmeContact = Words(EditAcmeContact->text());
  if (o.AcmeContact.size() > kMaxListEntries) o.AcmeContact.resize(kMaxListEntries);
  o.AcmeChallenge = static_cast<TAcmeChallenge>(ComboAcmeChallenge->currentIndex());
  o.AcmeHttpPort = EditAcmeHttpPort->Number();
  o.AcmeTlsPort = EditAcmeTlsPort->Number();
  // Taken exactly as typed, unlike the directory address, which is trimmed: spaces at either end
  // stay part of the folder path.
  o.AcmeWebroot = FromQt(EditAcmeWebroot->text());
  o.AcmeKeyType = static_cast<TAcmeKeyType>(ComboAcmeKeyType->currentIndex());
  o.AcmeRetry = EditAcmeRetry->Number();
}

// Each entry pairs a field with the name to show for it. A number field added to the page must be
// listed here too, or the caller's range check won't see it.
std::vector<TNumberField> TAcmePage::Numbers() const {
  return {{EditAcmeHttpPort, QStringLiteral("http-01 ポート番号")},
          {EditAcmeTlsPort, QStringLiteral("tls-alpn-01 ポート番号")},
          {EditAcmeRetry, QStringLiteral("失敗後の再試行")}};
}

}  // namespace pelmar
