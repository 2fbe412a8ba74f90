// The service dialog: what it shows for each service state, and that its
// buttons run their systemctl commands and show the outcome.
#include "desktop/servicedlg.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "desktop/formtest.h"
#include "foundation/tempdir.h"

namespace pelmar {
namespace {

using test::TFakeSystemctl;

// Checks the service dialog against a fake systemctl, so no real service is touched. A test sets
// the fake's reply in Show, hands its Runner() to a TServiceControl and builds the dialog on that
// control; the dialog reads the state while it is built, so Show has to be set first. Left at its
// defaults, the fake counts as an unregistered service. Clicks on the buttons leave their command
// lines in Commands, and the texts of the edits show what the dialog read afterwards. The warning
// test needs a real directory with a mail.conf, and the last test calls the static text functions
// without a dialog.
TEST(ServiceDlg, NotInstalledShowsUnregisteredAndHidesTheServiceButtons) {
  TFakeSystemctl systemctl;
  TServiceControl control("/p/pelmar", "/d/", systemctl.Runner(), "/u/");
  TServiceDlg dialog(nullptr, control);
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("サービス設定"));
  EXPECT_EQ(dialog.Edit1->text(), QStringLiteral("未登録"));
  // The dialog is never shown here, so isVisible() would be false for each child. isHidden() tells
  // whether the widget itself was hidden, which is what the test needs.
  for (QWidget* widget : std::initializer_list<QWidget*>{
           dialog.ButtonStart, dialog.ButtonStop, dialog.ButtonManual, dialog.ButtonAuto,
           dialog.ButtonDisable, dialog.Label2, dialog.Edit2})
    EXPECT_TRUE(widget->isHidden());
  EXPECT_FALSE(dialog.ButtonInstall->isHidden());
}

// Passwords in clear stay allowed where a data directory allowed them, but
// once TLS is set up the dialog points them out.
TEST(ServiceDlg, WarnsOfPop3PasswordsInClearOnceTlsIsSetUp) {
  // This is the case that must warn: certificate and key are set, POP3 listens, and neither
  // Pop3TlsLogin nor Apop is on. The other cases each change one of these conditions.
  const std::string tls = "TlsCertFile=/c.pem\r\nTlsKeyFile=/k.pem\r\nPop3BindAddr=127.0.0.1\r\n";
  struct {
    std::string conf;
    bool warned;
  } cases[] = {
      {"Pop3BindAddr=127.0.0.1\r\n", false},
      {tls, true},
      {tls + "Pop3TlsLogin=1\r\n", false},
      {tls + "Apop=1\r\n", false},
      {"TlsCertFile=/c.pem\r\nTlsKeyFile=/k.pem\r\n", false},  // no POP3 listener
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, and mail.conf has to be written before the dialog is built
    // on it.
    testing::TTempDir dir;
    testing::WriteAll(dir / "mail.conf", c.conf);
    TFakeSystemctl systemctl;
    TServiceControl control("/p/pelmar", dir.Path(), systemctl.Runner(), "/u/");
    TServiceDlg dialog(nullptr, control);
    EXPECT_EQ(!dialog.LabelPop3Warning->isHidden(), c.warned) << c.conf;
  }
}

TEST(ServiceDlg, InstalledShowsStateAndStartType) {
  TFakeSystemctl systemctl;
  systemctl.Show = "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n";
  TServiceControl control("/p/pelmar", "/d/", systemctl.Runner(), "/u/");
  TServiceDlg dialog(nullptr, control);
  EXPECT_EQ(dialog.Edit1->text(), QStringLiteral("開始"));
  EXPECT_EQ(dialog.Edit2->text(), QStringLiteral("自動"));
  EXPECT_FALSE(dialog.ButtonStop->isHidden());
  EXPECT_EQ(dialog.Label2->text(), QStringLiteral("ｽﾀｰﾄｱｯﾌﾟ"));
}

TEST(ServiceDlg, ButtonsRunTheirCommandsAndShowTheStateAgain) {
  TFakeSystemctl systemctl;
  systemctl.Show = "LoadState=loaded\nActiveState=inactive\nUnitFileState=disabled\n";
  TServiceControl control("/p/pelmar", "/d/", systemctl.Runner(), "/u/");
  TServiceDlg dialog(nullptr, control);
  EXPECT_EQ(dialog.Edit2->text(), QStringLiteral("手動"));

  // The fake does not change its own state when a command runs. The new reply is therefore set
  // before the click, and only a dialog that asks again afterwards can show 無効.
  systemctl.Show = "LoadState=masked\nActiveState=inactive\nUnitFileState=masked\n";
  dialog.ButtonDisable->click();
  // One click runs two commands, and the order counts in this comparison: disable first, then
  // mask.
  EXPECT_EQ(systemctl.Commands, (std::vector<std::string>{"systemctl disable pelmar.service",
                                                          "systemctl mask pelmar.service"}));
  EXPECT_EQ(dialog.Edit2->text(), QStringLiteral("無効"));

  systemctl.Commands.clear();
  systemctl.Show = "LoadState=loaded\nActiveState=active\nUnitFileState=disabled\n";
  dialog.ButtonStart->click();
  EXPECT_EQ(systemctl.Commands, std::vector<std::string>{"systemctl start pelmar.service"});
  EXPECT_EQ(dialog.Edit1->text(), QStringLiteral("開始"));

  // A failing stop is not reported; the state shows it.
  systemctl.Commands.clear();
  // Show still says active from the step before, so after the failed stop the dialog reads 開始
  // again.
  systemctl.Failing = {"stop"};
  dialog.ButtonStop->click();
  EXPECT_EQ(systemctl.Commands, std::vector<std::string>{"systemctl stop pelmar.service"});
  EXPECT_EQ(dialog.Edit1->text(), QStringLiteral("開始"));
}

TEST(ServiceDlg, StateAndStartTypeTexts) {
  const std::pair<int, const char*> states[] = {{1, "停止"},     {2, "起動"},       {3, "停止"},
                                                {4, "開始"},     {5, "再開未処理"}, {6, "一時停止"},
                                                {7, "一時停止"}, {0, "ERROR"},      {9, "ERROR"}};
  for (const auto& [state, text] : states)
    EXPECT_EQ(TServiceDlg::StateText(state), QString::fromUtf8(text)) << state;
  // Type -1 gives back the text passed as second argument, here "before", while 0 and 1 give
  // "Other".
  const std::pair<int, const char*> types[] = {{0, "Other"}, {1, "Other"}, {2, "自動"},
                                               {3, "手動"},  {4, "無効"},  {-1, "before"}};
  for (const auto& [type, text] : types)
    EXPECT_EQ(TServiceDlg::StartTypeText(type, "before"), QString::fromUtf8(text)) << type;
}

}  // namespace
}  // namespace pelmar
