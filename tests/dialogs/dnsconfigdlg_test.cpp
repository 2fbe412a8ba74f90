// The DNS server dialog: dns.conf shown and written back.
#include "dialogs/dnsconfigdlg.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include "dialogs/dialogtest.h"
#include "dialogs/numberedit.h"
#include "dialogs/radiogroup.h"

namespace pelmar::test {
namespace {

using testing::ReadAll;
using testing::WriteAll;

// Drives the DNS dialog from a dns.conf in a temporary directory back to the file. The dialog
// reads the file while it is built, so a test writes it first, then checks the widgets, edits them
// and clicks OK or Cancel. The result is compared as text or read back with TDnsOption, which
// proves that the server's own reader accepts what the dialog wrote. Message boxes end up in the
// recorder; as Only() wants exactly one, a test with several steps clears it in between. The path
// is made from the directory, so the directory must be declared before it.
class DnsConfigTest : public ::testing::Test {
 protected:
  testing::TTempDir dir;
  std::string path = dir / "dns.conf";
  TMessages messages;
};

TEST_F(DnsConfigTest, ShowsTheFileAndWritesTheEdits) {
  // The file names no DnsLogDir, which brings the default into play, and ends with a line that is
  // no setting. That line is missing from the text expected after OK.
  WriteAll(path,
           "DnsDir=\"/srv/zones/\"\r\nLogLevel=3\r\nLogType=1\r\nClientMode=1\r\n"
           "BindAddr=127.0.0.1\r\nResolve=1\r\nPort=5353\r\nBogus line\r\n");
  TDnsConfigDlg dlg(nullptr, dir.Path());
  EXPECT_EQ(dlg.windowTitle().toStdString(), "DNSサーバ　設定ダイアログ");
  EXPECT_EQ(dlg.EditDnsDir->text(), "/srv/zones/");
  // Without a DnsLogDir key the dialog shows "log/" below the data directory.
  EXPECT_EQ(dlg.EditDnsLogDir->text().toStdString(), dir.Path() + "log/");
  EXPECT_EQ(dlg.RadioGroupLogLevel->ItemIndex(), 3);
  EXPECT_EQ(dlg.RadioGroupLogType->ItemIndex(), 1);
  EXPECT_TRUE(dlg.CheckBoxClientMode->isChecked());
  // The list edit puts a blank after each entry, also after the last, hence the one at the end.
  EXPECT_EQ(dlg.EditBindAddr->text(), "127.0.0.1 ");
  EXPECT_TRUE(dlg.CheckBoxResolve->isChecked());
  EXPECT_EQ(dlg.EditPort->text(), "5353");

  dlg.EditBindAddr->setText("192.0.2.1 192.0.2.2");
  {
    // The choice lives in a block of its own because its destructor clears the folder hook. The
    // folder comes without a closing slash and is written with one.
    TFolderChoice choice("/var/log/Pelmar");
    dlg.ButtonDnsLogDir->click();
  }
  {
    // An empty folder stands for a cancelled chooser, so DnsDir must keep "/srv/zones/" in the
    // written file.
    TFolderChoice cancelled(QString{});
    dlg.ButtonDnsDir->click();
  }
  dlg.CheckBoxClientMode->setChecked(false);
  dlg.RadioGroupLogType->SetItemIndex(-1);  // none selected writes 0
  dlg.EditPort->setText("53");
  dlg.ButtonOk->click();

  EXPECT_TRUE(messages.Only(QMessageBox::Information, kSaved));
  // The whole text is compared, so order and quoting count too. Settings that were neither in the
  // file nor edited, such as Threads, do not turn up in it.
  EXPECT_EQ(ReadAll(path),
            "DnsDir=\"/srv/zones/\"\r\nDnsLogDir=\"/var/log/Pelmar/\"\r\n"
            "LogLevel=3\r\nLogType=0\r\nClientMode=0\r\n"
            "BindAddr=192.0.2.1 192.0.2.2\r\nResolve=1\r\nPort=53\r\n");
  // The engine's reader takes both addresses back.
  TDnsOption option(dir.Path());
  std::vector<std::string> errors;
  ASSERT_TRUE(option.ReadOption(path, errors));
  EXPECT_EQ(option.BindAddr, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
}

TEST_F(DnsConfigTest, ServerPageShowsAndWritesItsSettings) {
  // RateLimit=0 is a value of its own and has to be shown as 0. CacheSize is not in the file, so
  // its edit shows the default of 200000.
  WriteAll(path, "Threads=8\r\nRateLimit=0\r\nRecursionHosts=10.0.0.0/8\r\n");
  TDnsConfigDlg dlg(nullptr, dir.Path());
  EXPECT_EQ(dlg.EditThreads->text(), "8");
  EXPECT_EQ(dlg.EditCacheSize->text(), "200000");
  EXPECT_EQ(dlg.EditRateLimit->text(), "0");
  EXPECT_EQ(dlg.EditRecursionHosts->text(), "10.0.0.0/8 ");
  EXPECT_EQ(dlg.EditStaleAnswers->text(), "0");
  // An entry no host list can read is refused, and nothing is written.
  dlg.EditRecursionHosts->setText("192.168.0.0/16 nonsense");
  // The first network is readable and only the second word is not, yet the whole save is refused
  // with one message.
  dlg.ButtonOk->click();
  EXPECT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(ReadAll(path), "Threads=8\r\nRateLimit=0\r\nRecursionHosts=10.0.0.0/8\r\n");
  messages.shown.clear();
  dlg.EditRecursionHosts->setText("192.168.0.0/16 127.0.0.1");
  dlg.EditThreads->setText("2");
  dlg.EditCacheSize->setText("1000000");
  dlg.EditStaleAnswers->setText("86400");
  dlg.EditTlsPort->setText("853");
  dlg.ButtonOk->click();
  EXPECT_TRUE(messages.Only(QMessageBox::Information, kSaved));
  TDnsOption option(dir.Path());
  std::vector<std::string> errors;
  // The read must succeed before the values below mean anything, hence ASSERT.
  ASSERT_TRUE(option.ReadOption(path, errors));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(option.Threads, 2);
  EXPECT_EQ(option.CacheSize, 1000000);
  EXPECT_EQ(option.RateLimit, 0);
  EXPECT_EQ(option.StaleAnswers, 86400);
  EXPECT_EQ(option.TlsPort, 853);
  EXPECT_EQ(option.RecursionHosts, (std::vector<std::string>{"192.168.0.0/16", "127.0.0.1"}));
}

TEST_F(DnsConfigTest, LocalNamesPageWritesItsKeysOnlyWhenSet) {
  WriteAll(path, "Port=53\r\n");
  {
    TDnsConfigDlg dlg(nullptr, dir.Path());
    EXPECT_TRUE(dlg.EditLocalZoneHosts->text().isEmpty());
    EXPECT_FALSE(dlg.CheckBoxMailRecords->isChecked());
    dlg.ButtonOk->click();
    // Saving a file that lacks these keys must not add them with their defaults.
    EXPECT_EQ(ReadAll(path).find("LocalZoneHosts"), std::string::npos);
    EXPECT_EQ(ReadAll(path).find("MailRecords"), std::string::npos);
    // The first OK left its message about the saved settings. It is cleared so that the count of
    // one below stands for the refusal alone.
    messages.shown.clear();
    dlg.EditLocalZoneHosts->setText("192.168.1.0/24 nonsense");
    dlg.ButtonOk->click();
    EXPECT_EQ(messages.shown.size(), 1u);
    messages.shown.clear();
  }
  // A new dialog starts from the file as saved, so nothing of the refused entry is left in its
  // edits.
  TDnsConfigDlg dlg(nullptr, dir.Path());
  dlg.EditLocalZoneHosts->setText("192.168.1.0/24 127.0.0.1");
  dlg.CheckBoxMailRecords->setChecked(true);
  dlg.ButtonOk->click();
  TDnsOption option(dir.Path());
  std::vector<std::string> errors;
  ASSERT_TRUE(option.ReadOption(path, errors));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(option.LocalZoneHosts, (std::vector<std::string>{"192.168.1.0/24", "127.0.0.1"}));
  EXPECT_EQ(option.MailRecords, 1);
}

TEST_F(DnsConfigTest, WithoutFileShowsDefaults) {
  // No dns.conf was written, so what the edits show here comes from the defaults and the directory
  // passed in.
  TDnsConfigDlg dlg(nullptr, dir.Path());
  EXPECT_EQ(dlg.EditDnsDir->text().toStdString(), dir.Path());
  EXPECT_EQ(dlg.RadioGroupLogLevel->ItemIndex(), 2);
  EXPECT_TRUE(dlg.EditBindAddr->text().isEmpty());
  EXPECT_EQ(dlg.EditPort->text(), "53");
  EXPECT_FALSE(dlg.CheckBoxClientMode->isChecked());
}

TEST_F(DnsConfigTest, BadPortIsRefusedAndCancelWritesNothing) {
  const std::string before = "Port=53\r\n";
  WriteAll(path, before);
  // The values lie just below and just above the allowed range of 1 to 65535, and the last one is
  // no number at all.
  for (const char* port : {"0", "65536", ""}) {
    TDnsConfigDlg dlg(nullptr, dir.Path());
    dlg.EditPort->setText(port);
    messages.shown.clear();
    dlg.ButtonOk->click();
    EXPECT_TRUE(messages.Only(QMessageBox::Critical,
                              "ポート番号 には、1 から 65535 までの数値を指定して下さい。"))
        << port;
    // A refused OK must not end the dialog as accepted. The test then closes it with Cancel, and
    // each round gets a new dialog.
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    dlg.ButtonCancel->click();
  }
  EXPECT_EQ(ReadAll(path), before);
}

}  // namespace
}  // namespace pelmar::test
