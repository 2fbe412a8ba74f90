// The filter page of the SMTP/POP3 server dialog.
#include "dialogs/filterpage.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QVBoxLayout>

#include "dialogs/qtext.h"
#include "dialogs/settingslayout.h"
#include "foundation/settingstable.h"

namespace pelmar {

namespace {

// Moves the filter, blocklist, greylisting and login-block settings between a TMailOption and the
// widgets of one page. Fill copies the options into the widgets and Apply copies them back; the
// page keeps no options of its own and touches no file. Apply checks no ranges, so the dialog has
// to check the fields from Numbers first. List edits are split here at blanks, and empty pieces
// are dropped: "a  b " gives a and b, and an empty edit gives an empty list. A tab does not
// separate entries.
std::vector<std::string> Words(const QString& text) {
  std::vector<std::string> words;
  for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
    words.push_back(FromQt(word));
  return words;
}

}  // namespace

// The limits given to the number edits are the ranges that the fields from Numbers are checked
// against. Only the count of login failures may be 0, which its label explains as switching the
// blocking off; the time fields start at 1.
TFilterPage::TFilterPage()
    : EditMilters(new QLineEdit),
      EditMilterTimeOut(new TNumberEdit(1, 3600)),
      CheckBoxJunkFolder(
          new QCheckBox(QStringLiteral("迷惑メールと判定されたメールを Junk フォルダに入れる"))),
      EditDnsBlocklists(new QLineEdit),
      EditDnsDomainBlocklists(new QLineEdit),
      EditDnsBlocklistThreshold(new TNumberEdit(1, 1000)),
      CheckBoxGreylisting(new QCheckBox(QStringLiteral("グレイリスティングを行う"))),
      EditGreylistDelay(new TNumberEdit(1, 86400)),
      EditLoginFailures(new TNumberEdit(0, 1000000)),
      EditLoginFailureWindow(new TNumberEdit(1, 1000000000)),
      EditLoginBlockTime(new TNumberEdit(1, 1000000000)),
      EditLoginBlockMax(new TNumberEdit(1, 1000000000)) {
  // Shows the form of two entries with a blank between them. It is only a hint: an edit left blank
  // still yields no milter in Apply.
  EditMilters->setPlaceholderText(QStringLiteral("inet:127.0.0.1:11332 unix:/run/milter.sock"));

  auto* milters = new QFormLayout;
  milters->addRow(QStringLiteral("メールフィルタ (空白区切り)"), EditMilters);
  milters->addRow(QStringLiteral("応答待ち時間 (秒)"), EditMilterTimeOut);
  milters->addRow(CheckBoxJunkFolder);

  auto* lists = new QFormLayout;
  lists->addRow(QStringLiteral("接続元アドレスのリスト"), EditDnsBlocklists);
  lists->addRow(QStringLiteral("送信者ドメインのリスト"), EditDnsDomainBlocklists);
  lists->addRow(QStringLiteral("拒否する点数"), EditDnsBlocklistThreshold);
  lists->addRow(CheckBoxGreylisting);
  lists->addRow(QStringLiteral("再送を待つ時間 (秒)"), EditGreylistDelay);

  auto* logins = new QFormLayout;
  logins->addRow(QStringLiteral("ブロックまでの失敗回数 (0: 行わない)"), EditLoginFailures);
  logins->addRow(QStringLiteral("失敗を数える期間 (秒)"), EditLoginFailureWindow);
  logins->addRow(QStringLiteral("最初のブロック時間 (秒)"), EditLoginBlockTime);
  logins->addRow(QStringLiteral("最長のブロック時間 (秒)"), EditLoginBlockMax);

  // Passing the page installs this layout on it, so the page becomes the parent of the groups
  // added below and deletes them with itself.
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Group(QStringLiteral("メールフィルタ (milter)"), milters));
  layout->addWidget(Group(QStringLiteral("DNS ブロックリストとグレイリスティング"), lists));
  layout->addWidget(Group(QStringLiteral("パスワードの総当たり"), logins));
  // The stretch takes up the spare height, so the groups stay together at the top when the dialog
  // is taller than the page needs.
  layout->addStretch();
}

// Each list becomes one line of text. Its entries have to be joined by blanks because Words splits
// at them; with another separator two entries would come back from Apply as one.
void TFilterPage::Fill(const TMailOption& o) {
  EditMilters->setText(ToQt(settings::Joined(o.Milters)));
  EditMilterTimeOut->setText(QString::number(o.MilterTimeOut));
  // Any value other than 0 shows as checked, and Apply gives back only 0 or 1.
  CheckBoxJunkFolder->setChecked(o.JunkFolder != 0);
  EditDnsBlocklists->setText(ToQt(settings::Joined(o.DnsBlocklists)));
  EditDnsDomainBlocklists->setText(ToQt(settings::Joined(o.DnsDomainBlocklists)));
  EditDnsBlocklistThreshold->setText(QString::number(o.DnsBlocklistThreshold));
  CheckBoxGreylisting->setChecked(o.Greylisting != 0);
  EditGreylistDelay->setText(QString::number(o.GreylistDelay));
  EditLoginFailures->setText(QString::number(o.LoginFailures));
  EditLoginFailureWindow->setText(QString::number(o.LoginFailureWindow));
  EditLoginBlockTime->setText(QString::number(o.LoginBlockTime));
  EditLoginBlockMax->setText(QString::number(o.LoginBlockMax));
}

// Changes only the settings shown on this page and leaves the other members of the options alone,
// so the caller can pass an object that already holds further values. Lists are replaced as a
// whole, not merged: removing a word from the edit removes the entry.
void TFilterPage::Apply(TMailOption& o) const {
  o.Milters = Words(EditMilters->text());
  o.MilterTimeOut = EditMilterTimeOut->Number();
  o.JunkFolder = CheckBoxJunkFolder->isChecked() ? 1 : 0;
  o.DnsBlocklists = Words(EditDnsBlocklists->text());
  o.DnsDomainBlocklists = Words(EditDnsDomainBlocklists->text());
  o.DnsBlocklistThreshold = EditDnsBlocklistThreshold->Number();
  o.Greylisting = CheckBoxGreylisting->isChecked() ? 1 : 0;
  o.GreylistDelay = EditGreylistDelay->Number();
  o.LoginFailures = EditLoginFailures->Number();
  o.LoginFailureWindow = EditLoginFailureWindow->Number();
  o.LoginBlockTime = EditLoginBlockTime->Number();
  o.LoginBlockMax = EditLoginBlockMax->Number();
}

// Has to name every number edit of the page, since a field missing here would reach Apply without
// its range check. The edits still belong to the page, so the result must not be used after the
// page is gone.
std::vector<TNumberField> TFilterPage::Numbers() const {
  return {{EditMilterTimeOut, QStringLiteral("応答待ち時間")},
          {EditDnsBlocklistThreshold, QStringLiteral("拒否する点数")},
          {EditGreylistDelay, QStringLiteral("再送を待つ時間")},
          {EditLoginFailures, QStringLiteral("ブロックまでの失敗回数")},
          {EditLoginFailureWindow, QStringLiteral("失敗を数える期間")},
          {EditLoginBlockTime, QStringLiteral("最初のブロック時間")},
          {EditLoginBlockMax, QStringLiteral("最長のブロック時間")}};
}

}  // namespace pelmar
