// The SMTP/POP3 server dialog: every mail.conf key shown and written back.
#include "dialogs/mailconfigdlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <filesystem>

#include "dialogs/dialogtest.h"
#include "dialogs/numberedit.h"
#include "dialogs/radiogroup.h"
#include "dialogs/acmepage.h"
#include "dialogs/authpage.h"
#include "dialogs/filterpage.h"
#include "dialogs/imappage.h"
#include "dialogs/tlspage.h"

namespace pelmar::test {
namespace {

using testing::ReadAll;
using testing::WriteAll;

// mail.conf as the dialog writes it with every setting at its default: the
// keys of the file's original format (NullFrom only once it is set).
std::string DefaultFile(const std::string& dataDir) {
  // `dataDir` must end in a slash, because the folder names are appended to it directly: "/tmp/x/"
  // gives MailDir="/tmp/x/mbox/". The tests compare whole files with this text, so key order,
  // quotes and CR LF line ends are part of what is checked. The text has to change together with
  // the dialog's defaults.
  return "ServerName=localhost.localdomain\r\n"
         "Domain=\r\n"
         "QueueAlways=1\r\nAutoMuaAlways=1\r\nInsertCR=0\r\n"
         "Chps=0\r\nChpsMax=8\r\nChpsJoe=1\r\nChpsNum=1\r\nChpsLarge=1\r\nChpsSmall=1\r\nChpsMark="
         "1\r\n"
         "MailLogDir=\"" +
         dataDir +
         "log/\"\r\n"
         "LogLevel=2\r\nLogType=0\r\n"
         "MailDir=\"" +
         dataDir +
         "mbox/\"\r\n"
         "QueueDir=\"" +
         dataDir +
         "mqueue/\"\r\n"
         "SmtpServerTimeOut=300\r\nSmtpClientTimeOut=120\r\n"
         "Pop3ServerTimeOut=600\r\nPop3ClientTimeOut=120\r\n"
         "SmtpBindAddr=127.0.0.1\r\nSmtpPort=25\r\nSmtpResolve=0\r\n"
         "SmtpGreetingMessage=\"$s SMTP $p $v; $d\"\r\n"
         "ErrorFrom=\r\n"
         "Received=\"from $h ([$a]) by $s with $w id $i for <$t>; $d\"\r\n"
         "Size=0\r\nMxOnly=0\r\nQueueAge=30\r\nQueueTimeout=480\r\nMultiple=5\r\n"
         "Order=AllowDeny\r\nAllowHosts=127.0.0.1\r\nDenyHosts=all\r\n"
         "PopBeforeSmtp=0\r\nNullDomainFrom=0\r\n"
         "Pop3BindAddr=\r\nPop3Port=110\r\nPop3Resolve=0\r\n"
         "Pop3GreetingMessage=\"$p (Version $v) ready\"\r\n"
         "AuthTimeOut=30\r\nApop=0\r\n";
}

// `text` with `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first match is replaced, so `from` has to be long enough to hit the intended key and
  // not an earlier one that contains the same characters.
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // When `from` is missing, the failure has already been recorded and the text is returned
  // unchanged. Calling replace with npos would throw std::out_of_range and hide that message.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own directory,
// no mail.conf and an empty record of messages. A test that needs a file writes it to `path`
// before calling Open.
class MailConfigTest : public ::testing::Test {
 protected:
  // The dialog takes its values from the file while it is being built, so a file written after
  // this call doesn't show up in its fields.
  std::unique_ptr<TMailConfigDlg> Open() {
    return std::make_unique<TMailConfigDlg>(nullptr, dir.Path(), path);
  }
  testing::TTempDir dir;
  // Initialised from `dir`, so it has to stay declared after it: members are built in the order of
  // declaration.
  std::string path = dir / "mail.conf";
  TMessages messages;
};

// With no file to read, the fields come from the option defaults, and OK creates the file with the
// full set of original keys.
TEST_F(MailConfigTest, WithoutFileShowsDefaultsAndWritesEveryKey) {
  auto dlg = Open();
  EXPECT_EQ(dlg->windowTitle().toStdString(), "SMTP/POP3サーバ　設定ダイアログ");
  EXPECT_EQ(dlg->EditServerName->text(), "localhost.localdomain");
  EXPECT_EQ(dlg->EditSmtpBindAddr->text(), "127.0.0.1 ");
  EXPECT_EQ(dlg->EditAllowHosts->text(), "127.0.0.1 ");
  EXPECT_EQ(dlg->EditDenyHosts->text(), "all ");
  // An empty list gives an empty field, without the space that follows an entry.
  EXPECT_TRUE(dlg->EditPop3BindAddr->text().isEmpty());
  // The index of the chosen button is the stored number itself, so the order of the buttons must
  // follow the values: LogLevel=2 is the third one.
  EXPECT_EQ(dlg->RadioGroupLogLevel->ItemIndex(), 2);
  EXPECT_TRUE(dlg->RadioButtonAllowDeny->isChecked());
  EXPECT_TRUE(dlg->RadioButtonApop0->isChecked());
  EXPECT_TRUE(dlg->CheckBoxQueueAlways->isChecked());
  EXPECT_EQ(dlg->EditMailDir->text().toStdString(), dir.Path() + "mbox/");

  dlg->ButtonOk->click();
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_TRUE(messages.Only(QMessageBox::Information, kSaved));
  const std::string written = ReadAll(path);
  EXPECT_EQ(written, DefaultFile(dir.Path()));
  // DefaultFile ends each of its 43 keys with one line feed. NullFrom isn't among them; a key
  // added to the default output has to be counted here as well.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 43);
}

// A file of the original format, as its own writer wrote it, is written back
// byte for byte; so is one with the later keys it holds.
TEST_F(MailConfigTest, OkWritesAnOriginalFileBackUnchanged) {
  // NullFrom has a fixed place between PopBeforeSmtp and NullDomainFrom, so it is put in front of
  // the latter and not added at the end.
  const std::string original = Replaced(DefaultFile(dir.Path()), "NullDomainFrom=0\r\n",
                                        "NullFrom=1\r\nNullDomainFrom=0\r\n");
  // The three files cover NullFrom present, NullFrom absent, and NullFrom=0 followed by two later
  // keys. In the last one ConnectionsPerHost and Pop3Stls must come back behind the original keys,
  // in this order.
  const std::string files[] = {
      original,
      DefaultFile(dir.Path()),
      Replaced(original, "NullFrom=1", "NullFrom=0") + "ConnectionsPerHost=20\r\nPop3Stls=0\r\n",
  };
  for (const std::string& file : files) {
    // The same path is used in each round, so the file must be replaced before the next dialog
    // opens and reads it.
    WriteAll(path, file);
    auto dlg = Open();
    dlg->ButtonOk->click();
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_EQ(ReadAll(path), file);
  }
  // Without a NullFrom line the box shows that <> is taken; changing it
  // writes the line.
  WriteAll(path, DefaultFile(dir.Path()));
  auto dlg = Open();
  EXPECT_TRUE(dlg->CheckBoxNullFrom->isChecked());
  EXPECT_FALSE(dlg->CheckBoxNullDomainFrom->isChecked());
  dlg->CheckBoxNullFrom->setChecked(false);
  dlg->ButtonOk->click();
  // The new line has to appear at its fixed place while the rest of the file stays as it was,
  // which comparing the whole text proves.
  EXPECT_EQ(ReadAll(path), Replaced(DefaultFile(dir.Path()), "NullDomainFrom=0\r\n",
                                    "NullFrom=0\r\nNullDomainFrom=0\r\n"));
}

// The file holds only some of the keys. Fields without a line show their defaults, and OK
// completes the file, so the expected text starts from DefaultFile and then takes both the values
// read and the edits made.
TEST_F(MailConfigTest, ShowsTheFileAndWritesTheEdits) {
  WriteAll(path,
           "ServerName=mx.example.jp\r\nDomain=example.jp example.com\r\n"
           "LogLevel=4\r\nLogType=2\r\nSmtpPort=2525\r\nErrorFrom=postmaster@example.jp\r\n"
           "Order=DenyAllow\r\nAllowHosts=192.0.2.0/24 127.0.0.1\r\n"
           "Pop3BindAddr=127.0.0.1\r\nApop=2\r\nChps=1\r\nNullFrom=0\r\n");
  auto dlg = Open();
  // The space after the last name is added for display, as with the address lists; the expected
  // file has Domain=example.jp example.com without it.
  EXPECT_EQ(dlg->EditDomain->text(), "example.jp example.com ");
  EXPECT_EQ(dlg->RadioGroupLogLevel->ItemIndex(), 4);
  EXPECT_EQ(dlg->RadioGroupLogType->ItemIndex(), 2);
  EXPECT_EQ(dlg->EditSmtpPort->text(), "2525");
  EXPECT_EQ(dlg->EditErrorFrom->text(), "postmaster@example.jp");
  EXPECT_TRUE(dlg->RadioButtonDenyAllow->isChecked());
  EXPECT_EQ(dlg->EditAllowHosts->text(), "192.0.2.0/24 127.0.0.1 ");
  EXPECT_TRUE(dlg->RadioButtonApop2->isChecked());
  EXPECT_TRUE(dlg->CheckBoxChps->isChecked());
  EXPECT_FALSE(dlg->CheckBoxNullFrom->isChecked());

  // Edits on every page; a chosen folder keeps its case and gets its slash.
  dlg->EditServerName->setText("mail.example.jp");
  // Only the log level is edited. LogType=2 comes from the file and must survive, which is why
  // both lines are replaced together in the expected text below.
  dlg->RadioGroupLogLevel->SetItemIndex(1);
  {
    // The choice has to be alive while the button is clicked, and the block ends it before the
    // next one is set up. The path is given without a final slash, and the expected MailDir ends
    // in "Mail Boxes/".
    TFolderChoice choice(QString::fromStdString(dir.Path() + "Mail Boxes"));
    dlg->ButtonMailDir->click();
  }
  {
    // An empty string stands for a closed folder dialog. QueueDir must then keep its value, so the
    // expected text has no change for it.
    TFolderChoice cancelled(QString{});
    dlg->ButtonQueueDir->click();
  }
  // Clearing this field brings it back to its default, an empty ErrorFrom. The same goes for Order
  // and Pop3BindAddr below, so none of the three needs a replacement in the expected text.
  dlg->EditErrorFrom->clear();
  dlg->CheckBoxMxOnly->setChecked(true);
  dlg->RadioButtonAllowDeny->setChecked(true);
  dlg->EditPop3BindAddr->clear();
  dlg->RadioButtonApop1->setChecked(true);
  dlg->CheckBoxChpsMark->setChecked(false);
  dlg->ButtonOk->click();

  std::string expected = DefaultFile(dir.Path());
  // ASSERT_NE returns from the function it stands in, which must return void. Here it leaves only
  // the lambda: the failure is recorded, the remaining replacements still run, and the final
  // comparison shows the difference.
  auto set = [&expected](const std::string& from, const std::string& to) {
    size_t at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  set("ServerName=localhost.localdomain", "ServerName=mail.example.jp");
  set("Domain=", "Domain=example.jp example.com");
  set("Chps=0", "Chps=1");
  set("ChpsMark=1", "ChpsMark=0");
  set("LogLevel=2\r\nLogType=0", "LogLevel=1\r\nLogType=2");
  set("MailDir=\"" + dir.Path() + "mbox/\"", "MailDir=\"" + dir.Path() + "Mail Boxes/\"");
  set("SmtpPort=25", "SmtpPort=2525");
  set("MxOnly=0", "MxOnly=1");
  set("AllowHosts=127.0.0.1", "AllowHosts=192.0.2.0/24 127.0.0.1");
  set("PopBeforeSmtp=0\r\n", "PopBeforeSmtp=0\r\nNullFrom=0\r\n");
  set("Apop=0", "Apop=1");
  // Comparing the whole file also shows whether an edit on one page disturbed a key of another.
  EXPECT_EQ(ReadAll(path), expected);
}

// The input field lets digits through whatever their value; the range is tested when OK is
// clicked. One refused field must keep the whole file from being written.
TEST_F(MailConfigTest, NumbersOutsideTheirRangeAreRefusedAndNothingIsWritten) {
  WriteAll(path, "SmtpPort=2525\r\n");
  auto dlg = Open();
  // The refusal names the field by its label and gives its limits, so a changed label or range has
  // to be changed here too.
  struct Case {
    TNumberEdit* edit;
    const char* typed;
    const char* refusal;
  } cases[] = {
      {dlg->EditSmtpPort, "70000",
       "SMTP　ポート番号 には、1 から 65535 までの数値を指定して下さい。"},
      {dlg->EditSmtpPort, "0", "SMTP　ポート番号 には、1 から 65535 までの数値を指定して下さい。"},
      {dlg->EditSmtpServerTimeOut, "",
       "SMTP　サーバ　タイムアウト には、1 から 2147483647 までの数値を指定して下さい。"},
      {dlg->EditMultiple, "0", "スレッド数 には、1 から 2147483647 までの数値を指定して下さい。"},
  };
  for (const Case& c : cases) {
    // The good value is kept so that the field can be restored after its case.
    const QString good = c.edit->text();
    c.edit->clear();
    // Typed keys pass through the field's input check, which QLineEdit's setText would skip.
    QTest::keyClicks(c.edit, c.typed);
    // Letters can't be typed at all.
    QTest::keyClicks(c.edit, "x");
    // This proves two things: "70000" can be typed although it is above 65535, and the "x" sent
    // after it was dropped. For the empty case the field must still be empty after the "x".
    EXPECT_EQ(c.edit->text().toStdString(), c.typed);
    // The messages of the previous case have to go first, or the check for a single refusal would
    // count them too.
    messages.shown.clear();
    dlg->ButtonOk->click();
    EXPECT_TRUE(messages.Only(QMessageBox::Critical, c.refusal)) << c.refusal;
    EXPECT_NE(dlg->result(), QDialog::Accepted);
    // Without this the next case would start with two bad fields, and the refusal could name the
    // wrong one.
    c.edit->setText(good);
  }
  // Had one of the OK clicks written the file, it would hold the full set of keys and not this one
  // line.
  EXPECT_EQ(ReadAll(path), "SmtpPort=2525\r\n");
}

TEST_F(MailConfigTest, CancelWritesNothing) {
  WriteAll(path, "ServerName=keep.example\r\n");
  auto dlg = Open();
  dlg->EditServerName->setText("changed");
  dlg->ButtonCancel->click();
  EXPECT_EQ(ReadAll(path), "ServerName=keep.example\r\n");
  // Cancel drops the changed name without asking, so there is no message either.
  EXPECT_TRUE(messages.shown.empty());
}

// The later keys follow another rule than the original ones: a line is written when the file
// already had it or when its value differs from the default. The test covers both sides, with
// lines that were there, lines that are new and one that must stay out.
TEST_F(MailConfigTest, TlsPageShowsAndWritesTheTlsSettings) {
  WriteAll(path,
           "TlsCertFile=\"/etc/ssl/mail chain.pem\"\r\nSmtpsPort=465\r\nPop3Stls=0\r\nDane=0\r\n");
  auto dlg = Open();
  TTlsPage* page = dlg->TlsPage;
  // The quotes belong to the file format and keep the space in the path; the field shows the path
  // without them.
  EXPECT_EQ(page->EditTlsCertFile->text(), "/etc/ssl/mail chain.pem");
  EXPECT_TRUE(page->EditTlsKeyFile->text().isEmpty());
  EXPECT_EQ(page->EditSmtpsPort->text(), "465");
  // No line for this port, so its default 0 is shown. The limits of these ports begin at 0, while
  // SmtpPort begins at 1.
  EXPECT_EQ(page->EditSubmissionPort->text(), "0");
  EXPECT_TRUE(page->CheckBoxSmtpStartTls->isChecked());
  EXPECT_FALSE(page->CheckBoxPop3Stls->isChecked());
  EXPECT_FALSE(page->CheckBoxPop3TlsLogin->isChecked());
  EXPECT_FALSE(page->CheckBoxDane->isChecked());
  EXPECT_TRUE(page->CheckBoxMtaSts->isChecked());

  // A port out of range is refused like every number field.
  page->EditPop3sPort->setText("70000");
  dlg->ButtonOk->click();
  EXPECT_TRUE(messages.Only(QMessageBox::Critical,
                            "POP3S ポート番号 には、0 から 65535 までの数値を指定して下さい。"));
  EXPECT_NE(dlg->result(), QDialog::Accepted);
  // The port was refused before writing began, so the file doesn't have the new key.
  EXPECT_EQ(ReadAll(path).find("Pop3sPort"), std::string::npos);
  messages.shown.clear();

  page->EditTlsKeyFile->setText("/etc/ssl/private/mail.key");
  page->EditTlsCaFile->setText("/etc/ssl/office ca.pem");
  page->EditSubmissionPort->setText("587");
  page->EditPop3sPort->setText("995");
  page->CheckBoxPop3Stls->setChecked(true);
  page->CheckBoxPop3TlsLogin->setChecked(true);
  page->CheckBoxMtaSts->setChecked(false);
  dlg->ButtonOk->click();
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  // Each line is searched for with its CR LF, so a longer value wouldn't match: "Pop3sPort=995"
  // followed by another digit fails. The order of the lines isn't checked. TlsKeyFile has no space
  // in its path and is still expected in quotes.
  const std::string written = ReadAll(path);
  for (const char* line :
       {"TlsCertFile=\"/etc/ssl/mail chain.pem\"\r\n",
        "TlsKeyFile=\"/etc/ssl/private/mail.key\"\r\n", "TlsCaFile=\"/etc/ssl/office ca.pem\"\r\n",
        "SmtpsPort=465\r\n", "SubmissionPort=587\r\n", "Pop3sPort=995\r\n", "Pop3Stls=1\r\n",
        "Pop3TlsLogin=1\r\n", "Dane=0\r\n", "MtaSts=0\r\n"})
    EXPECT_NE(written.find(line), std::string::npos) << line;
  // Neither in the file nor changed.
  EXPECT_EQ(written.find("SmtpStartTls"), std::string::npos);
}

TEST_F(MailConfigTest, ImapPageShowsAndWritesTheImapSettings) {
  WriteAll(path, "ImapBindAddr=127.0.0.1 ::1\r\nImapsPort=0\r\nImapSessionsPerUser=4\r\n");
  auto dlg = Open();
  TImapPage* page = dlg->ImapPage;
  // This is an address list like SmtpBindAddr, shown with the space after the last entry and
  // written without it.
  EXPECT_EQ(page->EditImapBindAddr->text(), "127.0.0.1 ::1 ");
  EXPECT_EQ(page->EditImapPort->text(), "143");
  // A port of 0 in the file is shown as 0 and must not be taken for a missing value, which would
  // show the default.
  EXPECT_EQ(page->EditImapsPort->text(), "0");
  EXPECT_TRUE(page->CheckBoxImapStartTls->isChecked());
  EXPECT_TRUE(page->CheckBoxImapTlsLogin->isChecked());
  EXPECT_EQ(page->EditImapServerTimeOut->text(), "1800");
  EXPECT_EQ(page->EditImapSessions->text(), "2000");
  EXPECT_EQ(page->EditImapSessionsPerUser->text(), "4");

  // The wait between commands has a floor like every number field's range.
  page->EditImapServerTimeOut->setText("10");
  dlg->ButtonOk->click();
  // Only the number of messages is checked here, so the wording and the lower limit of this field
  // are left open.
  EXPECT_EQ(messages.shown.size(), 1u);
  EXPECT_NE(dlg->result(), QDialog::Accepted);
  EXPECT_EQ(ReadAll(path).find("ImapServerTimeOut"), std::string::npos);
  messages.shown.clear();

  // Back at the default 1800, the key must stay out of the file although the field was edited
  // twice: the value decides, not the editing.
  page->EditImapServerTimeOut->setText("1800");
  page->EditImapsPort->setText("993");
  page->CheckBoxImapTlsLogin->setChecked(false);
  page->EditImapSessions->setText("500");
  dlg->ButtonOk->click();
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  // The searches for absent keys look for plain text anywhere in the file. "ImapPort" doesn't
  // match inside "ImapsPort", as the "s" comes between, so the two can be told apart.
  const std::string written = ReadAll(path);
  for (const char* line :
       {"ImapBindAddr=127.0.0.1 ::1\r\n", "ImapsPort=993\r\n", "ImapTlsLogin=0\r\n",
        "ImapSessions=500\r\n", "ImapSessionsPerUser=4\r\n"})
    EXPECT_NE(written.find(line), std::string::npos) << line;
  // Neither in the file nor changed.
  for (const char* key : {"ImapPort", "ImapStartTls", "ImapServerTimeOut"})
    EXPECT_EQ(written.find(key), std::string::npos) << key;
}

TEST_F(MailConfigTest, AcmePageShowsAndWritesTheAcmeSettings) {
  WriteAll(path, "AcmeNames=mail.example.org smtp.example.org\r\nAcmeChallenge=http-01\r\n");
  auto dlg = Open();
  TAcmePage* page = dlg->AcmePage;
  // Unlike the address lists, the names are shown as the text in the file, without a space at the
  // end.
  EXPECT_EQ(page->EditAcmeNames->text(), "mail.example.org smtp.example.org");
  EXPECT_FALSE(page->CheckBoxAcmeAcceptTerms->isChecked());
  EXPECT_EQ(page->EditAcmeDirectory->text(), "https://acme-v02.api.letsencrypt.org/directory");
  // The entries of this box stand for the words in the file by position: index 1 is http-01, and
  // index 2, chosen below, is written as tls-alpn-01. Moving an entry would change what is stored.
  EXPECT_EQ(page->ComboAcmeChallenge->currentIndex(), 1);
  EXPECT_EQ(page->EditAcmeHttpPort->text(), "80");
  EXPECT_EQ(page->EditAcmeTlsPort->text(), "443");
  // Index 0 is the default key type; index 1, chosen below, is written as "rsa".
  EXPECT_EQ(page->ComboAcmeKeyType->currentIndex(), 0);

  page->EditAcmeRetry->setText("0");
  dlg->ButtonOk->click();
  EXPECT_TRUE(messages.Only(QMessageBox::Critical,
                            "失敗後の再試行 には、1 から 86400 までの数値を指定して下さい。"));
  EXPECT_NE(dlg->result(), QDialog::Accepted);
  messages.shown.clear();

  // The line AcmeRetry=300 is expected although the file had none, so this value has to differ
  // from the default.
  page->EditAcmeRetry->setText("300");
  page->CheckBoxAcmeAcceptTerms->setChecked(true);
  page->EditAcmeContact->setText("admin@example.org");
  page->ComboAcmeChallenge->setCurrentIndex(2);
  page->ComboAcmeKeyType->setCurrentIndex(1);
  page->EditAcmeTlsPort->setText("8443");
  dlg->ButtonOk->click();
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  const std::string written = ReadAll(path);
  for (const char* line :
       {"AcmeNames=mail.example.org smtp.example.org\r\n", "AcmeAcceptTerms=1\r\n",
        "AcmeContact=admin@example.org\r\n", "AcmeChallenge=tls-alpn-01\r\n",
        "AcmeTlsPort=8443\r\n", "AcmeKeyType=rsa\r\n", "AcmeRetry=300\r\n"})
    EXPECT_NE(written.find(line), std::string::npos) << line;
  // At their defaults and not in the file before: not written.
  for (const char* key : {"AcmeDirectory", "AcmeHttpPort", "AcmeWebroot"})
    EXPECT_EQ(written.find(key), std::string::npos) << key;
}

TEST_F(MailConfigTest, FilterPageShowsAndWritesTheFilterSettings) {
  WriteAll(path, "Milters=inet:127.0.0.1:11332 unix:/run/c.sock,fail=accept\r\nGreylisting=1\r\n");
  auto dlg = Open();
  TFilterPage* page = dlg->FilterPage;
  // The value contains a "=" of its own in "fail=accept". Only the first one on the line ends the
  // key, and the rest reaches the field unchanged.
  EXPECT_EQ(page->EditMilters->text(), "inet:127.0.0.1:11332 unix:/run/c.sock,fail=accept");
  EXPECT_EQ(page->EditMilterTimeOut->text(), "30");
  EXPECT_TRUE(page->CheckBoxGreylisting->isChecked());
  EXPECT_EQ(page->EditGreylistDelay->text(), "300");
  EXPECT_EQ(page->EditLoginFailures->text(), "10");

  page->EditGreylistDelay->setText("0");
  dlg->ButtonOk->click();
  EXPECT_TRUE(messages.Only(QMessageBox::Critical,
                            "再送を待つ時間 には、1 から 86400 までの数値を指定して下さい。"));
  EXPECT_NE(dlg->result(), QDialog::Accepted);
  messages.shown.clear();

  page->EditGreylistDelay->setText("120");
  // This text has "=", brackets, "*" and a space in it, and has to be written exactly as typed,
  // without quotes.
  page->EditDnsBlocklists->setText("bl.example=127.0.0.[2..11]*2 wl.example*-2");
  page->EditDnsBlocklistThreshold->setText("2");
  page->CheckBoxJunkFolder->setChecked(true);
  page->EditLoginBlockTime->setText("900");
  dlg->ButtonOk->click();
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  const std::string written = ReadAll(path);
  for (const char* line :
       {"Milters=inet:127.0.0.1:11332 unix:/run/c.sock,fail=accept\r\n", "Greylisting=1\r\n",
        "GreylistDelay=120\r\n", "DnsBlocklists=bl.example=127.0.0.[2..11]*2 wl.example*-2\r\n",
        "DnsBlocklistThreshold=2\r\n", "JunkFolder=1\r\n", "LoginBlockTime=900\r\n"})
    EXPECT_NE(written.find(line), std::string::npos) << line;
  // At their defaults and not in the file before: not written.
  for (const char* key : {"MilterTimeOut", "DnsDomainBlocklists", "LoginFailures", "LoginBlockMax"})
    EXPECT_EQ(written.find(key), std::string::npos) << key;
}

TEST_F(MailConfigTest, AuthPageShowsAndWritesTheMailAuthenticationSettings) {
  WriteAll(path, "DmarcQuarantine=deliver\r\nDkimSign=0\r\n");
  auto dlg = Open();
  TAuthPage* page = dlg->AuthPage;
  EXPECT_TRUE(page->CheckBoxMailAuth->isChecked());
  EXPECT_FALSE(page->CheckBoxSpfReject->isChecked());
  // The enum value is used as the index, so the entries of both boxes must be in the order of
  // TDmarcAction.
  EXPECT_EQ(page->ComboDmarcReject->currentIndex(), static_cast<int>(TDmarcAction::kReject));
  EXPECT_EQ(page->ComboDmarcQuarantine->currentIndex(), static_cast<int>(TDmarcAction::kDeliver));
  EXPECT_FALSE(page->CheckBoxDkimSign->isChecked());
  EXPECT_EQ(page->EditSrsSecretFile->text(), "srs.secret");

  page->CheckBoxSpfReject->setChecked(true);
  // The choice is stored as a word, not as its index: kMark becomes "mark" in both lines.
  page->ComboDmarcReject->setCurrentIndex(static_cast<int>(TDmarcAction::kMark));
  page->ComboDmarcQuarantine->setCurrentIndex(static_cast<int>(TDmarcAction::kMark));
  page->CheckBoxDkimSign->setChecked(true);
  dlg->ButtonOk->click();
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  const std::string written = ReadAll(path);
  for (const char* line :
       {"SpfReject=1\r\n", "DmarcReject=mark\r\n", "DmarcQuarantine=mark\r\n", "DkimSign=1\r\n"})
    EXPECT_NE(written.find(line), std::string::npos) << line;
  // At their defaults and not in the file before: not written.
  for (const char* key : {"MailAuth", "SrsSecretFile"})
    EXPECT_EQ(written.find(key), std::string::npos) << key;
}

}  // namespace
}  // namespace pelmar::test
