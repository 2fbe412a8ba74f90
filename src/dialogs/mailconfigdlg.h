// TMailConfigDlg ("SMTP/POP3サーバ　設定ダイアログ"): every setting of
// "mail.conf" in eight pages (基本設定, SMTPサーバ, POP3サーバ, IMAPサーバ, TLS, ACME, フィルタ,
// 送信ドメイン認証).
//
//   TMailConfigDlg(parent, dataDir, path): LoadMailConf.
//   LoadMailConf(dataDir, path): reads the file over the defaults for the
//     data directory (syntax errors are dropped) and fills every control.
//   OK refuses a number field outside the range its setting accepts with an
//   error box naming it; otherwise it rewrites the whole file, every key in
//   its fixed order, or reports a file that can't be written and stays open.
#pragma once

#include <memory>
#include <string>

#include "dialogs/settingsdialog.h"
#include "mail/mailoption.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace pelmar {

class TNumberEdit;
class TRadioGroup;
class TAcmePage;
class TAuthPage;
class TFilterPage;
class TImapPage;
class TTlsPage;

class TMailConfigDlg : public TSettingsDialog {
 public:
  TMailConfigDlg(QWidget* parent, const std::string& dataDir, const std::string& path);

  void LoadMailConf(const std::string& dataDir, const std::string& path);

  // 基本設定
  QLineEdit* EditServerName;
  QLineEdit* EditDomain;
  QCheckBox* CheckBoxQueueAlways;
  QCheckBox* CheckBoxAutoMuaAlways;
  TRadioGroup* RadioGroupLogLevel;
  TRadioGroup* RadioGroupLogType;
  QLineEdit* EditMailLogDir;
  QPushButton* ButtonMailLogDir;
  QLineEdit* EditMailDir;
  QPushButton* ButtonMailDir;
  QLineEdit* EditQueueDir;
  QPushButton* ButtonQueueDir;
  TNumberEdit* EditSmtpServerTimeOut;
  TNumberEdit* EditSmtpClientTimeOut;
  TNumberEdit* EditPop3ServerTimeOut;
  TNumberEdit* EditPop3ClientTimeOut;
  // SMTPサーバ
  QLineEdit* EditSmtpBindAddr;
  TNumberEdit* EditSmtpPort;
  QCheckBox* CheckBoxSmtpResolve;
  QLineEdit* EditSmtpGreetingMessage;
  QLineEdit* EditReceived;
  QLineEdit* EditErrorFrom;
  TNumberEdit* EditSize;
  QCheckBox* CheckBoxMxOnly;
  TNumberEdit* EditMultiple;
  TNumberEdit* EditQueueAge;
  TNumberEdit* EditQueueTimeout;
  QCheckBox* CheckBoxNullFrom;
  QCheckBox* CheckBoxNullDomainFrom;
  QRadioButton* RadioButtonAllowDeny;
  QRadioButton* RadioButtonDenyAllow;
  QLineEdit* EditAllowHosts;
  QLineEdit* EditDenyHosts;
  TNumberEdit* EditPopBeforeSmtp;
  // POP3サーバ
  QLineEdit* EditPop3BindAddr;
  TNumberEdit* EditPop3Port;
  QCheckBox* CheckBoxPop3Resolve;
  QLineEdit* EditPop3GreetingMessage;
  TNumberEdit* EditAuthTimeOut;
  QRadioButton* RadioButtonApop0;
  QRadioButton* RadioButtonApop1;
  QRadioButton* RadioButtonApop2;
  QCheckBox* CheckBoxChps;
  TNumberEdit* EditChpsMax;
  QCheckBox* CheckBoxChpsJoe;
  QCheckBox* CheckBoxChpsNum;
  QCheckBox* CheckBoxChpsLarge;
  QCheckBox* CheckBoxChpsSmall;
  QCheckBox* CheckBoxChpsMark;
  QCheckBox* CheckBoxInsertCR;
  // TLS
  TTlsPage* TlsPage;
  TAcmePage* AcmePage;
  TFilterPage* FilterPage;
  TImapPage* ImapPage;
  TAuthPage* AuthPage;

 protected:
  TSaveResult Save() override;

 private:
  QWidget* BasicPage();
  QWidget* SmtpPage();
  QWidget* Pop3Page();
  void Fill(const TMailOption& o);

  std::string path_;
  std::unique_ptr<TMailOption> option_;
};

}  // namespace pelmar
