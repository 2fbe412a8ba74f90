// The SMTP/POP3 server dialog.
#include "dialogs/mailconfigdlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <filesystem>

#include "dialogs/numberedit.h"
#include "dialogs/qtext.h"
#include "dialogs/radiogroup.h"
#include "dialogs/settingslayout.h"
#include "dialogs/acmepage.h"
#include "dialogs/authpage.h"
#include "dialogs/filterpage.h"
#include "dialogs/imappage.h"
#include "dialogs/tlspage.h"

namespace pelmar {

namespace {

// A number edit followed by its unit.
QWidget* WithUnit(QWidget* edit, const QString& unit) {
  // The row widget becomes the parent of the edit and the label, so the pair can go into a form
  // layout as one field. The zero margins keep it in line with rows that hold a bare edit.
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(edit);
  layout->addWidget(new QLabel(unit));
  layout->addStretch();
  return row;
}

// Options keep their flags as int, so Save goes through this to store exactly 1 or 0. Fill does
// the reverse with `!= 0`.
int Checked(const QCheckBox* box) { return box->isChecked() ? 1 : 0; }

}  // namespace

// The initializer list creates every control without a parent; the page builders then place them
// in layouts, which gives them their owners. Members are initialized in the order the header
// declares them, so a new control should take the same place in both lists. The two arguments of
// each TNumberEdit are the lowest and highest value its setting accepts: a port takes 1 to 65535,
// and a setting that may be 0 starts at 0.
TMailConfigDlg::TMailConfigDlg(QWidget* parent, const std::string& dataDir, const std::string& path)
    : TSettingsDialog(parent, QStringLiteral("SMTP/POP3サーバ　設定ダイアログ")),
      EditServerName(new QLineEdit),
      EditDomain(new QLineEdit),
      CheckBoxQueueAlways(new QCheckBox(QStringLiteral("キュー常時処理"))),
      CheckBoxAutoMuaAlways(new QCheckBox(QStringLiteral("自動受信常時処理"))),
      RadioGroupLogLevel(new TRadioGroup(QStringLiteral("詳細タイプ"), LogLevelItems(), 5)),
      RadioGroupLogType(new TRadioGroup(QStringLiteral("生成ファイル"), LogTypeItems(), 3)),
      EditMailLogDir(new QLineEdit),
      ButtonMailLogDir(new QPushButton(QStringLiteral("参照..."))),
      EditMailDir(new QLineEdit),
      ButtonMailDir(new QPushButton(QStringLiteral("参照..."))),
      EditQueueDir(new QLineEdit),
      ButtonQueueDir(new QPushButton(QStringLiteral("参照..."))),
      EditSmtpServerTimeOut(new TNumberEdit(1, INT_MAX)),
      EditSmtpClientTimeOut(new TNumberEdit(1, INT_MAX)),
      EditPop3ServerTimeOut(new TNumberEdit(1, INT_MAX)),
      EditPop3ClientTimeOut(new TNumberEdit(1, INT_MAX)),
      EditSmtpBindAddr(new QLineEdit),
      EditSmtpPort(new TNumberEdit(1, 65535)),
      CheckBoxSmtpResolve(new QCheckBox(QStringLiteral("接続元の名前検索を実施する"))),
      EditSmtpGreetingMessage(new QLineEdit),
      EditReceived(new QLineEdit),
      EditErrorFrom(new QLineEdit),
      EditSize(new TNumberEdit(0, INT_MAX)),
      CheckBoxMxOnly(new QCheckBox(QStringLiteral("MXレコードのみを使用"))),
      EditMultiple(new TNumberEdit(1, INT_MAX)),
      EditQueueAge(new TNumberEdit(0, INT_MAX)),
      EditQueueTimeout(new TNumberEdit(0, INT_MAX)),
      CheckBoxNullFrom(new QCheckBox(QStringLiteral("空白のFROMを許可するする"))),
      CheckBoxNullDomainFrom(new QCheckBox(QStringLiteral("ドメイン名の無いFROMを許可する"))),
      RadioButtonAllowDeny(new QRadioButton(QStringLiteral("許可リスト優先"))),
      RadioButtonDenyAllow(new QRadioButton(QStringLiteral("禁止リスト優先"))),
      EditAllowHosts(new QLineEdit),
      EditDenyHosts(new QLineEdit),
      EditPopBeforeSmtp(new TNumberEdit(0, INT_MAX)),
      EditPop3BindAddr(new QLineEdit),
      EditPop3Port(new TNumberEdit(1, 65535)),
      CheckBoxPop3Resolve(new QCheckBox(QStringLiteral("接続元の名前検索を実施する"))),
      EditPop3GreetingMessage(new QLineEdit),
      EditAuthTimeOut(new TNumberEdit(0, INT_MAX)),
      RadioButtonApop0(new QRadioButton(QStringLiteral("USER/PASS認証"))),
      RadioButtonApop1(new QRadioButton(QStringLiteral("APOP認証"))),
      RadioButtonApop2(new QRadioButton(QStringLiteral("APOP及びUSER/PASS 認証"))),
      CheckBoxChps(
          new QCheckBox(QStringLiteral("パスワード変更を許可する ( 拡張コマンド CHPS の許可 )"))),
      EditChpsMax(new TNumberEdit(0, INT_MAX)),
      CheckBoxChpsJoe(new QCheckBox(QStringLiteral("ユーザ名と同一のパスワードを許可しない"))),
      CheckBoxChpsNum(new QCheckBox(QStringLiteral("数字"))),
      CheckBoxChpsLarge(new QCheckBox(QStringLiteral("英大文字"))),
      CheckBoxChpsSmall(new QCheckBox(QStringLiteral("英小文字"))),
      CheckBoxChpsMark(new QCheckBox(QStringLiteral("記号"))),
      CheckBoxInsertCR(
          new QCheckBox(QStringLiteral("1行が1000バイトを超える場合に強制的に改行を挿入する"))),
      TlsPage(new TTlsPage),
      AcmePage(new TAcmePage),
      FilterPage(new TFilterPage),
      ImapPage(new TImapPage),
      AuthPage(new TAuthPage) {
  auto* tabs = new QTabWidget;
  // The dialog widens to show every page's caption rather than hiding the
  // last pages behind scroll arrows.
  tabs->setUsesScrollButtons(false);
  // The first three pages are built here from controls that are members of the dialog. The other
  // five are widgets that lay themselves out and are added directly. The tab widget takes
  // ownership of each of them.
  tabs->addTab(BasicPage(), QStringLiteral("基本設定"));
  tabs->addTab(SmtpPage(), QStringLiteral("SMTPサーバ"));
  tabs->addTab(Pop3Page(), QStringLiteral("POP3サーバ"));
  tabs->addTab(ImapPage, QStringLiteral("IMAPサーバ"));
  tabs->addTab(TlsPage, QStringLiteral("TLS"));
  tabs->addTab(AcmePage, QStringLiteral("ACME"));
  tabs->addTab(FilterPage, QStringLiteral("フィルタ"));
  tabs->addTab(AuthPage, QStringLiteral("送信ドメイン認証"));
  SetBody(tabs);
  ConnectFolderButton(this, ButtonMailLogDir, EditMailLogDir);
  ConnectFolderButton(this, ButtonMailDir, EditMailDir);
  ConnectFolderButton(this, ButtonQueueDir, EditQueueDir);
  // Loading comes last because it ends in Fill, which writes to the controls of every page.
  LoadMailConf(dataDir, path);
}

// Arranges controls that already exist rather than creating them, as SmtpPage and Pop3Page do too.
// Each builder is meant to run once: a widget has a single parent, so a second call would pull the
// same controls out of the first page.
QWidget* TMailConfigDlg::BasicPage() {
  auto* page = new QWidget;
  auto* top = new QFormLayout;
  top->addRow(QStringLiteral("サーバ名"), EditServerName);
  top->addRow(QStringLiteral("ドメイン名"), EditDomain);
  auto* always = new QHBoxLayout;
  always->addWidget(CheckBoxQueueAlways);
  always->addWidget(CheckBoxAutoMuaAlways);
  always->addStretch();
  top->addRow(always);

  auto* log = new QFormLayout;
  log->addRow(RadioGroupLogLevel);
  log->addRow(RadioGroupLogType);
  log->addRow(QStringLiteral("保存ディレクトリ"), FolderRow(EditMailLogDir, ButtonMailLogDir));

  auto* dirs = new QFormLayout;
  dirs->addRow(QStringLiteral("メールボックス"), FolderRow(EditMailDir, ButtonMailDir));
  dirs->addRow(QStringLiteral("メールキュー"), FolderRow(EditQueueDir, ButtonQueueDir));

  // Row 0 holds SMTP and row 1 POP3. Columns 0 and 1 are the caption and edit for the server side,
  // columns 2 and 3 those for the client side, so the edits line up across both protocols.
  auto* timeouts = new QGridLayout;
  timeouts->addWidget(new QLabel(QStringLiteral("SMTP　サーバ")), 0, 0);
  timeouts->addWidget(EditSmtpServerTimeOut, 0, 1);
  timeouts->addWidget(new QLabel(QStringLiteral("クライアント")), 0, 2);
  timeouts->addWidget(EditSmtpClientTimeOut, 0, 3);
  timeouts->addWidget(new QLabel(QStringLiteral("POP3  サーバ")), 1, 0);
  timeouts->addWidget(EditPop3ServerTimeOut, 1, 1);
  timeouts->addWidget(new QLabel(QStringLiteral("クライアント")), 1, 2);
  timeouts->addWidget(EditPop3ClientTimeOut, 1, 3);

  auto* layout = new QVBoxLayout(page);
  layout->addLayout(top);
  layout->addWidget(Group(QStringLiteral("ログ"), log));
  layout->addWidget(Group(QStringLiteral("ディレクトリ"), dirs));
  layout->addWidget(Group(QStringLiteral("タイムアウト（秒）"), timeouts));
  return page;
}

QWidget* TMailConfigDlg::SmtpPage() {
  auto* page = new QWidget;
  auto* top = new QFormLayout;
  top->addRow(QStringLiteral("バインド アドレス"), EditSmtpBindAddr);
  top->addRow(QStringLiteral("ポート番号"), EditSmtpPort);
  top->addRow(CheckBoxSmtpResolve);
  top->addRow(QStringLiteral("バナーメッセージ"), EditSmtpGreetingMessage);
  top->addRow(QStringLiteral("Received ヘッダ"), EditReceived);
  top->addRow(QStringLiteral("エラー時のFrom"), EditErrorFrom);
  // Size is an int, so the highest limit that can be entered is INT_MAX, 2147483647 bytes, just
  // under 2 GiB.
  top->addRow(QStringLiteral("受信サイズ制限"), WithUnit(EditSize, QStringLiteral("byte")));
  top->addRow(CheckBoxNullFrom);
  top->addRow(CheckBoxNullDomainFrom);

  auto* queue = new QFormLayout;
  queue->addRow(CheckBoxMxOnly);
  queue->addRow(QStringLiteral("スレッド数"), EditMultiple);
  // The unit is only a caption and nothing converts the number. Typing 90 beside 分 stores 90, so
  // the options hold these values in minutes as well.
  queue->addRow(QStringLiteral("最小間隔"), WithUnit(EditQueueAge, QStringLiteral("分")));
  queue->addRow(QStringLiteral("最長保持時間"), WithUnit(EditQueueTimeout, QStringLiteral("分")));

  auto* relay = new QFormLayout;
  // Nothing here groups the two radio buttons explicitly. Qt makes radio buttons with the same
  // parent widget exclusive, so both have to stay inside this one group.
  auto* order = new QHBoxLayout;
  order->addWidget(RadioButtonAllowDeny);
  order->addWidget(RadioButtonDenyAllow);
  order->addStretch();
  relay->addRow(order);
  relay->addRow(QStringLiteral("許可リスト"), EditAllowHosts);
  relay->addRow(QStringLiteral("禁止リスト"), EditDenyHosts);
  relay->addRow(QStringLiteral("Pop before SMTP 有効時間"),
                WithUnit(EditPopBeforeSmtp, QStringLiteral("分")));

  auto* layout = new QVBoxLayout(page);
  layout->addLayout(top);
  layout->addWidget(Group(QStringLiteral("キュー処理"), queue));
  layout->addWidget(Group(QStringLiteral("中継許可"), relay));
  return page;
}

QWidget* TMailConfigDlg::Pop3Page() {
  auto* page = new QWidget;
  auto* top = new QFormLayout;
  top->addRow(QStringLiteral("バインド アドレス"), EditPop3BindAddr);
  top->addRow(QStringLiteral("ポート番号"), EditPop3Port);
  top->addRow(CheckBoxPop3Resolve);
  top->addRow(QStringLiteral("バナーメッセージ"), EditPop3GreetingMessage);

  auto* auth = new QFormLayout;
  auth->addRow(QStringLiteral("失敗時のタイムアウト"),
               WithUnit(EditAuthTimeOut, QStringLiteral("秒")));
  // These three exclude each other by sharing a parent, like the list order buttons on the SMTP
  // page. Their numbers 0 to 2 are the values of Apop that Fill and Save map them to.
  auth->addRow(RadioButtonApop0);
  auth->addRow(RadioButtonApop1);
  auth->addRow(RadioButtonApop2);

  auto* required = new QHBoxLayout;
  // The boxes stand for digits, capital letters, small letters and symbols, and each is stored as
  // a flag of its own, so they can be combined freely.
  for (QCheckBox* box : {CheckBoxChpsNum, CheckBoxChpsLarge, CheckBoxChpsSmall, CheckBoxChpsMark})
    required->addWidget(box);
  required->addStretch();
  auto* policy = new QVBoxLayout;
  // The caption follows the edit and completes it to a sentence that states a lower bound: with 8
  // entered, it reads that only passwords of 8 or more characters are allowed.
  auto* length = new QHBoxLayout;
  length->addWidget(EditChpsMax);
  length->addWidget(new QLabel(QStringLiteral("文字以上のパスワードしか許可しない")));
  length->addStretch();
  policy->addLayout(length);
  policy->addWidget(CheckBoxChpsJoe);
  policy->addWidget(Group(QStringLiteral("必須文字"), required));

  auto* layout = new QVBoxLayout(page);
  layout->addLayout(top);
  layout->addWidget(Group(QStringLiteral("認証"), auth));
  layout->addWidget(CheckBoxChps);
  layout->addWidget(Group(QStringLiteral("パスワードのポリシー"), policy));
  layout->addWidget(CheckBoxInsertCR);
  layout->addStretch();
  return page;
}

// Starts from a fresh TMailOption, so a further call drops whatever was loaded or typed before and
// also changes the file that Save writes. The options stay in option_ as the base for Save.
void TMailConfigDlg::LoadMailConf(const std::string& dataDir, const std::string& path) {
  path_ = path;
  // The defaults depend on the data directory and must be in place before the read, which
  // overwrites only what the file sets.
  option_ = std::make_unique<TMailOption>(dataDir);
  std::vector<std::string> errors;
  // With an error_code, is_regular_file returns false instead of throwing when the path can't be
  // examined. The dialog then opens with the defaults, as it does for a missing file or a
  // directory.
  std::error_code error;
  // A read would create a missing file; without one the defaults stand.
  if (std::filesystem::is_regular_file(path_, error)) ReadMailConf(*option_, path_, errors);
  Fill(*option_);
}

// Mirror of Save: each control set here is read back there into the same option, so a new setting
// needs a line in both. Lists go through ListText here and ListValues there, single texts through
// ToQt and FromQt.
void TMailConfigDlg::Fill(const TMailOption& o) {
  auto number = [](QLineEdit* edit, int value) { edit->setText(QString::number(value)); };
  EditServerName->setText(ToQt(o.ServerName));
  EditDomain->setText(ListText(o.Domain));
  CheckBoxQueueAlways->setChecked(o.QueueAlways != 0);
  CheckBoxAutoMuaAlways->setChecked(o.AutoMuaAlways != 0);
  RadioGroupLogLevel->SetItemIndex(o.LogLevel);
  RadioGroupLogType->SetItemIndex(o.LogType);
  EditMailLogDir->setText(ToQt(o.MailLogDir));
  EditMailDir->setText(ToQt(o.MailDir));
  EditQueueDir->setText(ToQt(o.QueueDir));
  number(EditSmtpServerTimeOut, o.SmtpServerTimeOut);
  number(EditSmtpClientTimeOut, o.SmtpClientTimeOut);
  number(EditPop3ServerTimeOut, o.Pop3ServerTimeOut);
  number(EditPop3ClientTimeOut, o.Pop3ClientTimeOut);

  EditSmtpBindAddr->setText(ListText(o.SmtpBindAddr));
  number(EditSmtpPort, o.SmtpPort);
  CheckBoxSmtpResolve->setChecked(o.SmtpResolve != 0);
  EditSmtpGreetingMessage->setText(ToQt(o.SmtpGreetingMessage));
  EditReceived->setText(ToQt(o.Received));
  // ErrorFrom is optional, and an absent value shows as an empty edit. Save turns an empty edit
  // back into an absent value, so merely opening and saving doesn't create one.
  EditErrorFrom->setText(ToQt(o.ErrorFrom.value_or("")));
  number(EditSize, o.Size);
  CheckBoxMxOnly->setChecked(o.MxOnly != 0);
  number(EditMultiple, o.Multiple);
  number(EditQueueAge, o.QueueAge);
  number(EditQueueTimeout, o.QueueTimeout);
  // Shows the effective behaviour and not the raw option, since NullFrom may be absent and a box
  // has no third state. Save asks TakesNullSender() again to find out whether the user changed it.
  CheckBoxNullFrom->setChecked(o.TakesNullSender());
  CheckBoxNullDomainFrom->setChecked(o.NullDomainFrom != 0);
  (o.Order == TOrder::DenyAllow ? RadioButtonDenyAllow : RadioButtonAllowDeny)->setChecked(true);
  EditAllowHosts->setText(ListText(o.AllowHosts));
  EditDenyHosts->setText(ListText(o.DenyHosts));
  number(EditPopBeforeSmtp, o.PopBeforeSmtp);

  EditPop3BindAddr->setText(ListText(o.Pop3BindAddr));
  number(EditPop3Port, o.Pop3Port);
  CheckBoxPop3Resolve->setChecked(o.Pop3Resolve != 0);
  EditPop3GreetingMessage->setText(ToQt(o.Pop3GreetingMessage));
  number(EditAuthTimeOut, o.AuthTimeOut);
  QRadioButton* apop[] = {RadioButtonApop0, RadioButtonApop1, RadioButtonApop2};
  // Apop serves as an array index, so it is bounded first. With a value such as 7 in a newly
  // opened dialog, no button gets selected, and Save then stores 0 unless the user picks one.
  if (o.Apop >= 0 && o.Apop <= 2) apop[o.Apop]->setChecked(true);
  CheckBoxChps->setChecked(o.Chps != 0);
  number(EditChpsMax, o.ChpsMax);
  CheckBoxChpsJoe->setChecked(o.ChpsJoe != 0);
  CheckBoxChpsNum->setChecked(o.ChpsNum != 0);
  CheckBoxChpsLarge->setChecked(o.ChpsLarge != 0);
  CheckBoxChpsSmall->setChecked(o.ChpsSmall != 0);
  CheckBoxChpsMark->setChecked(o.ChpsMark != 0);
  CheckBoxInsertCR->setChecked(o.InsertCR != 0);
  // Each page fills its own controls from the same options; Save calls the matching Apply
  // functions.
  TlsPage->Fill(o);
  AcmePage->Fill(o);
  FilterPage->Fill(o);
  ImapPage->Fill(o);
  AuthPage->Fill(o);
}

// Works in three steps: check all numbers, collect the controls into a copy of the options, write
// the file. A failed check ends it before anything is collected, and option_ keeps the loaded
// values throughout, so after a refusal or a failed write the user can correct the input and press
// OK again.
TSettingsDialog::TSaveResult TMailConfigDlg::Save() {
  // Lists every number edit that belongs to the dialog itself; one left out would reach Number()
  // below unchecked. The names carry the protocol where pages share a caption, as with the two
  // ポート番号 rows.
  std::vector<TNumberField> numbers = {
      {EditSmtpServerTimeOut, QStringLiteral("SMTP　サーバ　タイムアウト")},
      {EditSmtpClientTimeOut, QStringLiteral("SMTP　クライアント　タイムアウト")},
      {EditPop3ServerTimeOut, QStringLiteral("POP3  サーバ　タイムアウト")},
      {EditPop3ClientTimeOut, QStringLiteral("POP3  クライアント　タイムアウト")},
      {EditSmtpPort, QStringLiteral("SMTP　ポート番号")},
      {EditSize, QStringLiteral("受信サイズ制限")},
      {EditMultiple, QStringLiteral("スレッド数")},
      {EditQueueAge, QStringLiteral("最小間隔")},
      {EditQueueTimeout, QStringLiteral("最長保持時間")},
      {EditPopBeforeSmtp, QStringLiteral("Pop before SMTP 有効時間")},
      {EditPop3Port, QStringLiteral("POP3  ポート番号")},
      {EditAuthTimeOut, QStringLiteral("失敗時のタイムアウト")},
      {EditChpsMax, QStringLiteral("パスワードの文字数")},
  };
  // The pages add their own fields, so a single check covers all tabs, including those the user
  // never opened.
  for (const TNumberField& field : TlsPage->Numbers()) numbers.push_back(field);
  for (const TNumberField& field : AcmePage->Numbers()) numbers.push_back(field);
  for (const TNumberField& field : FilterPage->Numbers()) numbers.push_back(field);
  for (const TNumberField& field : ImapPage->Numbers()) numbers.push_back(field);
  // Has to stay ahead of the Number() calls below, which take the edits as they are.
  if (!CheckNumbers(this, numbers)) return TSaveResult::kRefused;

  // Copying the loaded options, rather than starting from defaults, carries over whatever has no
  // control in the dialog. Those values would otherwise be lost, because the whole file is
  // rewritten.
  TMailOption o = *option_;
  o.ServerName = FromQt(EditServerName->text());
  o.Domain = ListValues(EditDomain->text());
  o.QueueAlways = Checked(CheckBoxQueueAlways);
  o.AutoMuaAlways = Checked(CheckBoxAutoMuaAlways);
  // Raises a negative index to 0, so -1 is stored as 0, the first item, and never reaches the
  // file. LogType is treated the same way.
  o.LogLevel = std::max(RadioGroupLogLevel->ItemIndex(), 0);
  o.LogType = std::max(RadioGroupLogType->ItemIndex(), 0);
  o.MailLogDir = FromQt(EditMailLogDir->text());
  o.MailDir = FromQt(EditMailDir->text());
  o.QueueDir = FromQt(EditQueueDir->text());
  o.SmtpServerTimeOut = EditSmtpServerTimeOut->Number();
  o.SmtpClientTimeOut = EditSmtpClientTimeOut->Number();
  o.Pop3ServerTimeOut = EditPop3ServerTimeOut->Number();
  o.Pop3ClientTimeOut = EditPop3ClientTimeOut->Number();

  o.SmtpBindAddr = ListValues(EditSmtpBindAddr->text());
  o.SmtpPort = EditSmtpPort->Number();
  o.SmtpResolve = Checked(CheckBoxSmtpResolve);
  o.SmtpGreetingMessage = FromQt(EditSmtpGreetingMessage->text());
  o.Received = FromQt(EditReceived->text());
  // An empty edit removes the value instead of storing an empty text, matching how Fill shows an
  // absent one.
  if (EditErrorFrom->text().isEmpty()) o.ErrorFrom.reset();
  else o.ErrorFrom = FromQt(EditErrorFrom->text());
  o.Size = EditSize->Number();
  o.MxOnly = Checked(CheckBoxMxOnly);
  o.Multiple = EditMultiple->Number();
  o.QueueAge = EditQueueAge->Number();
  o.QueueTimeout = EditQueueTimeout->Number();
  // Either value of NullFrom means more than a file without it, so it is
  // written only once the file held it or the box was changed.
  const bool nullFrom = CheckBoxNullFrom->isChecked();
  // Three cases: if the file held NullFrom, it is set to 1 or 0 from the box. If it was absent and
  // the box still matches TakesNullSender(), it stays absent. If it was absent and the box was
  // changed, say from ticked to unticked, it becomes 0. The comparison works because `o` still has
  // the loaded NullFrom at this point.
  if (o.NullFrom || nullFrom != o.TakesNullSender()) o.NullFrom = nullFrom ? 1 : 0;
  o.NullDomainFrom = Checked(CheckBoxNullDomainFrom);
  // One button is enough to decide, because Fill always selects one of the two: DenyAllow for that
  // order, AllowDeny for anything else.
  o.Order = RadioButtonAllowDeny->isChecked() ? TOrder::AllowDeny : TOrder::DenyAllow;
  o.AllowHosts = ListValues(EditAllowHosts->text());
  o.DenyHosts = ListValues(EditDenyHosts->text());
  o.PopBeforeSmtp = EditPopBeforeSmtp->Number();

  o.Pop3BindAddr = ListValues(EditPop3BindAddr->text());
  o.Pop3Port = EditPop3Port->Number();
  o.Pop3Resolve = Checked(CheckBoxPop3Resolve);
  o.Pop3GreetingMessage = FromQt(EditPop3GreetingMessage->text());
  o.AuthTimeOut = EditAuthTimeOut->Number();
  // Tests from 2 downwards and falls back to 0, so 0 covers both the USER/PASS button and no
  // selection at all.
  o.Apop = RadioButtonApop2->isChecked() ? 2 : RadioButtonApop1->isChecked() ? 1 : 0;
  o.Chps = Checked(CheckBoxChps);
  o.ChpsMax = EditChpsMax->Number();
  o.ChpsJoe = Checked(CheckBoxChpsJoe);
  o.ChpsNum = Checked(CheckBoxChpsNum);
  o.ChpsLarge = Checked(CheckBoxChpsLarge);
  o.ChpsSmall = Checked(CheckBoxChpsSmall);
  o.ChpsMark = Checked(CheckBoxChpsMark);
  o.InsertCR = Checked(CheckBoxInsertCR);
  // The pages write into the same copy, so they must run before WriteMailConf; a page applied
  // later would be missing from the file.
  TlsPage->Apply(o);
  AcmePage->Apply(o);
  FilterPage->Apply(o);
  ImapPage->Apply(o);
  AuthPage->Apply(o);

  // Writes to the path remembered by LoadMailConf. On failure the result of WriteFailed is passed
  // on in place of kSaved, which keeps the dialog open with the input intact.
  if (!WriteMailConf(o, path_)) return WriteFailed(path_);
  return TSaveResult::kSaved;
}

}  // namespace pelmar
