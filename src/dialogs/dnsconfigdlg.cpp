// The DNS server dialog.
#include "dialogs/dnsconfigdlg.h"

#include <algorithm>
#include <optional>

#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "dialogs/folderchooser.h"
#include "dialogs/messagebox.h"
#include "dialogs/numberedit.h"
#include "dialogs/qtext.h"
#include "dialogs/radiogroup.h"
#include "dialogs/settingslayout.h"
#include "net/hostlist.h"

namespace pelmar {

namespace {

// Loads the DNS options from dns.conf into a tabbed dialog and writes them back on saving. The
// constructor builds the widgets, reads the file into option_ and lets Fill copy the values into
// the widgets. Save goes the other way: it checks the numbers, then the two checked host lists,
// and only then moves the widget values into a copy of option_ and writes that copy. Each refusal
// ends Save before anything is written.
constexpr int kMaxCacheSize = 100000000;
constexpr int kMaxRateLimit = 1000000;

// The hosts of a list edit; says which entry no host list reads and gives
// nothing when there is one.
std::optional<std::vector<std::string>> HostsOf(QWidget* parent, const QLineEdit* edit,
                                                const QString& caption) {
  // An edit that splits into no entries skips the loop and comes back as an empty vector. Callers
  // must test the optional itself, since an empty list is a valid answer and only nullopt means
  // refusal.
  std::vector<std::string> hosts = ListValues(edit->text());
  // A scratch list that only serves to try the entries. The caller gets the strings as typed, not
  // the parsed form.
  TAcl check;
  for (const std::string& host : hosts) {
    if (check.AclAdd(host)) continue;
    // The first rejected entry ends the check: if b and c of "a, b, c" are unreadable, only b is
    // named. Caption and host go through one arg call, so a "%1" typed as a host is shown as it is
    // and not replaced again.
    ShowMessage(parent, QMessageBox::Critical,
                QStringLiteral("%1に、読めない指定 %2 があります。").arg(caption, ToQt(host)));
    return std::nullopt;
  }
  return hosts;
}

}  // namespace

// The path is put together without a separator, so dataDir must end in one: "/data/" gives
// "/data/dns.conf". The widgets start without a parent and are adopted by the layouts and pages
// they are placed in.
TDnsConfigDlg::TDnsConfigDlg(QWidget* parent, const std::string& dataDir)
    : TSettingsDialog(parent, QStringLiteral("DNSサーバ　設定ダイアログ")),
      EditBindAddr(new QLineEdit),
      EditPort(new TNumberEdit(1, 65535)),
      EditTlsPort(new TNumberEdit(0, 65535)),
      CheckBoxResolve(new QCheckBox(QStringLiteral("接続元の名前検索を実施する"))),
      CheckBoxClientMode(new QCheckBox(QStringLiteral("再帰検索をしない"))),
      EditDnsDir(new QLineEdit),
      ButtonDnsDir(new QPushButton(QStringLiteral("参照..."))),
      RadioGroupLogLevel(new TRadioGroup(QStringLiteral("詳細タイプ"), LogLevelItems(), 5)),
      RadioGroupLogType(new TRadioGroup(QStringLiteral("生成ファイル"), LogTypeItems(), 3)),
      EditDnsLogDir(new QLineEdit),
      ButtonDnsLogDir(new QPushButton(QStringLiteral("参照..."))),
      EditThreads(new TNumberEdit(1, TDnsOption::kMaxThreads)),
      EditCacheSize(new TNumberEdit(TDnsOption::kMinCacheSize, kMaxCacheSize)),
      EditRateLimit(new TNumberEdit(0, kMaxRateLimit)),
      EditRecursionHosts(new QLineEdit),
      EditStaleAnswers(new TNumberEdit(0, TDnsOption::kMaxStaleAnswers)),
      CheckBoxValidation(new QCheckBox(QStringLiteral("DNSSECで応答を検証する"))),
      EditTrustAnchorFile(new QLineEdit),
      EditLocalZoneHosts(new QLineEdit),
      CheckBoxMailRecords(new QCheckBox(
          QStringLiteral("メールサーバの名前とメール クライアント用の SRV レコードを加える"))),
      path_(dataDir + "dns.conf"),
      option_(dataDir) {
  auto* page = new QWidget;
  // Made without a parent because the page's own layout is the QVBoxLayout below; addLayout hands
  // this form and its widgets to the page.
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("バインド アドレス"), EditBindAddr);
  form->addRow(QStringLiteral("ポート番号"), EditPort);
  form->addRow(QStringLiteral("DNS over TLS のポート番号（0:使わない）"), EditTlsPort);
  form->addRow(CheckBoxResolve);
  form->addRow(CheckBoxClientMode);
  form->addRow(QStringLiteral("ドメイン定義ディレクトリ"), FolderRow(EditDnsDir, ButtonDnsDir));
  auto* logForm = new QFormLayout;
  logForm->addRow(RadioGroupLogLevel);
  logForm->addRow(RadioGroupLogType);
  logForm->addRow(QStringLiteral("保存ディレクトリ"), FolderRow(EditDnsLogDir, ButtonDnsLogDir));
  auto* layout = new QVBoxLayout(page);
  layout->addLayout(form);
  layout->addWidget(Group(QStringLiteral("ログ"), logForm));
  auto* server = new QWidget;
  auto* serverForm = new QFormLayout(server);
  serverForm->addRow(QStringLiteral("受信スレッド数"), EditThreads);
  serverForm->addRow(QStringLiteral("キャッシュ件数"), EditCacheSize);
  serverForm->addRow(QStringLiteral("送信元ごとの毎秒応答数（0:無制限）"), EditRateLimit);
  serverForm->addRow(QStringLiteral("再帰検索を許可するホスト"), EditRecursionHosts);
  // A placeholder is not part of text(), so an edit left blank reaches Save as empty text and not
  // as this hint.
  EditRecursionHosts->setPlaceholderText(QStringLiteral("空欄: 自マシンと中継を許可したホスト"));
  serverForm->addRow(QStringLiteral("応答しないサーバの期限切れレコードを返す秒数（0:返さない）"),
                     EditStaleAnswers);
  auto* dnssec = new QWidget;
  auto* dnssecForm = new QFormLayout(dnssec);
  dnssecForm->addRow(CheckBoxValidation);
  dnssecForm->addRow(QStringLiteral("トラストアンカー ファイル"), EditTrustAnchorFile);
  EditTrustAnchorFile->setPlaceholderText(QStringLiteral("root.key"));
  auto* local = new QWidget;
  auto* localForm = new QFormLayout(local);
  localForm->addRow(QStringLiteral("ローカル名を見せるホスト"), EditLocalZoneHosts);
  EditLocalZoneHosts->setPlaceholderText(QStringLiteral("空欄: 再帰検索を許可するホスト"));
  localForm->addRow(CheckBoxMailRecords);
  localForm->addRow(new QLabel(
      QStringLiteral("ドメイン定義ディレクトリの hosts と zones フォルダのゾーン "
                     "ファイルに書いた名前を答えます。\n"
                     "ほかのホストには outside フォルダの hosts と zones の名前を答えます。")));
  auto* tabs = new QTabWidget;
  tabs->addTab(page, QStringLiteral("基本設定"));
  tabs->addTab(server, QStringLiteral("サーバ"));
  tabs->addTab(dnssec, QStringLiteral("DNSSEC"));
  tabs->addTab(local, QStringLiteral("ローカル名"));
  SetBody(tabs);
  ConnectFolderButton(this, ButtonDnsDir, EditDnsDir);
  ConnectFolderButton(this, ButtonDnsLogDir, EditDnsLogDir);

  // The read has to come before Fill, which looks at option_ only. The collected errors go no
  // further than this local vector.
  std::vector<std::string> errors;
  option_.ReadOption(path_, errors);
  Fill();
}

// The flags are integers, and any value other than 0 shows as a checked box. Save writes only 0 or
// 1, so a 2 in the file is shown checked and stored as 1.
void TDnsConfigDlg::Fill() {
  EditDnsDir->setText(ToQt(option_.DnsDir));
  EditDnsLogDir->setText(ToQt(option_.DnsLogDir));
  RadioGroupLogLevel->SetItemIndex(option_.LogLevel);
  RadioGroupLogType->SetItemIndex(option_.LogType);
  CheckBoxClientMode->setChecked(option_.ClientMode != 0);
  EditBindAddr->setText(ListText(option_.BindAddr));
  CheckBoxResolve->setChecked(option_.Resolve != 0);
  // Numbers go in as plain text; whether they lie within the range of their edit is decided when
  // saving, by CheckNumbers.
  EditPort->setText(QString::number(option_.Port));
  EditTlsPort->setText(QString::number(option_.TlsPort));
  EditThreads->setText(QString::number(option_.Threads));
  EditCacheSize->setText(QString::number(option_.CacheSize));
  EditRateLimit->setText(QString::number(option_.RateLimit));
  EditRecursionHosts->setText(ListText(option_.RecursionHosts));
  EditStaleAnswers->setText(QString::number(option_.StaleAnswers));
  CheckBoxValidation->setChecked(option_.DnssecValidation != 0);
  EditTrustAnchorFile->setText(ToQt(option_.TrustAnchorFile));
  EditLocalZoneHosts->setText(ListText(option_.LocalZoneHosts));
  CheckBoxMailRecords->setChecked(option_.MailRecords != 0);
}

TSettingsDialog::TSaveResult TDnsConfigDlg::Save() {
  // This check comes first because the Number() calls below take the edits as they are. Every
  // number edit of the dialog has an entry here; a new one needs its own, or its range is not
  // checked on OK.
  if (!CheckNumbers(this, {{EditPort, QStringLiteral("ポート番号")},
                           {EditTlsPort, QStringLiteral("DNS over TLS のポート番号")},
                           {EditThreads, QStringLiteral("受信スレッド数")},
                           {EditCacheSize, QStringLiteral("キャッシュ件数")},
                           {EditRateLimit, QStringLiteral("送信元ごとの毎秒応答数")},
                           {EditStaleAnswers, QStringLiteral("期限切れレコードを返す秒数")}}))
    return TSaveResult::kRefused;
  const auto hosts = HostsOf(this, EditRecursionHosts, QStringLiteral("再帰検索を許可するホスト"));
  // HostsOf has already told the user which entry is wrong, so the refusal needs no further
  // message. Nothing has been changed at this point and the dialog can be corrected and confirmed
  // again.
  if (!hosts) return TSaveResult::kRefused;
  const auto localHosts =
      HostsOf(this, EditLocalZoneHosts, QStringLiteral("ローカル名を見せるホスト"));
  if (!localHosts) return TSaveResult::kRefused;
  // Starting from option_ keeps the values of options that have no widget here. Working on a copy
  // leaves option_ as it was loaded, so another try after a failed write starts from the same
  // base.
  TDnsOption option = option_;
  option.DnsDir = FromQt(EditDnsDir->text());
  option.DnsLogDir = FromQt(EditDnsLogDir->text());
  // An index below 0 is stored as 0, so -1 becomes 0 while 3 stays 3. The log type is treated
  // alike.
  option.LogLevel = std::max(RadioGroupLogLevel->ItemIndex(), 0);
  option.LogType = std::max(RadioGroupLogType->ItemIndex(), 0);
  option.ClientMode = CheckBoxClientMode->isChecked() ? 1 : 0;
  option.BindAddr = ListValues(EditBindAddr->text());
  // The count is stored beside the list and must follow it: two addresses in the edit give a
  // BindCount of 2.
  option.BindCount = static_cast<int>(option.BindAddr.size());
  option.Resolve = CheckBoxResolve->isChecked() ? 1 : 0;
  option.Port = EditPort->Number();
  option.TlsPort = EditTlsPort->Number();
  option.Threads = EditThreads->Number();
  option.CacheSize = EditCacheSize->Number();
  option.RateLimit = EditRateLimit->Number();
  // Takes the entries that HostsOf split and tried above, so the text is not parsed a second time.
  option.RecursionHosts = *hosts;
  option.StaleAnswers = EditStaleAnswers->Number();
  option.DnssecValidation = CheckBoxValidation->isChecked() ? 1 : 0;
  option.TrustAnchorFile = FromQt(EditTrustAnchorFile->text());
  // Clearing the edit means going back to the default: the name is taken from a freshly built
  // TDnsOption, so the default is not spelled out a second time for saving.
  if (option.TrustAnchorFile.empty()) option.TrustAnchorFile = TDnsOption().TrustAnchorFile;
  option.LocalZoneHosts = *localHosts;
  option.MailRecords = CheckBoxMailRecords->isChecked() ? 1 : 0;
  if (!option.WriteOption(path_)) return WriteFailed(path_);
  return TSaveResult::kSaved;
}

}  // namespace pelmar
