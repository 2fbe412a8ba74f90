// The auto-receive dialogs: the account list and the dialog of one account.
#include "dialogs/automuaconfigdlg.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <filesystem>

#include "dialogs/dialogtest.h"
#include "dialogs/numberedit.h"
#include "dialogs/oneautomuaconfigdlg.h"

namespace pelmar::test {
namespace {

using testing::ReadAll;
using testing::WriteAll;
using Strings = std::vector<std::string>;

// The exact text of an account file, in the key order and with the CR LF that saving produces. So
// one helper serves both for writing the input and for comparing the files after OK.
std::string Account(const std::string& server, const std::string& user, const std::string& action,
                    int flg = 1, int interval = 10) {
  return "Interval=" + std::to_string(interval) + "\r\nServer=" + server +
         "\r\nPort=110\r\nUser=" + user + "\r\nPass===cHc=\r\nDistnation=" + user +
         "\r\nAction=" + action + "\r\nFlg=" + std::to_string(flg) + "\r\n";
}

// Interval 0 has its own wording instead of a number. The keep time shows only for kKeep and only
// when it isn't 0: the sync case has Keep 30 and its line doesn't mention it.
TEST(AutoMuaDisplayLineTest, ShowsIntervalAccountAndAction) {
  struct Case {
    int interval, action, keep;
    const char* expected;
  } cases[] = {
      {0, TOneAutoMua::kKeep, 30, "[自動受信しない] pop.test:995 bob -> alice 30分間サーバに残す"},
      {15, TOneAutoMua::kSync, 30, "[15分間隔] pop.test:995 bob -> alice メールボックスと同期する"},
      {5, TOneAutoMua::kKeep, 0, "[5分間隔] pop.test:995 bob -> alice サーバに残す"},
      {5, TOneAutoMua::kFlush, 0, "[5分間隔] pop.test:995 bob -> alice サーバから削除する"},
  };
  for (const Case& c : cases) {
    TOneAutoMua a;
    a.Interval = c.interval;
    a.Action = c.action;
    a.Keep = c.keep;
    a.Server = "pop.test";
    a.Port = 995;
    a.User = "bob";
    a.Distnation = "alice";
    EXPECT_EQ(TAutoMuaConfigDlg::AccountDisplayLine(a).toStdString(), c.expected);
  }
}

class AutoMuaDialogTest : public ::testing::Test {
 protected:
  // Numbers 0 to 2 are readable accounts, the third with its check mark off. Number 5 leaves a gap
  // and can't be read, so saving has to deal with both.
  AutoMuaDialogTest() {
    WriteAll(File(0), Account("a.test", "ann", "keep 0"));
    WriteAll(File(1), Account("b.test", "ben", "sync"));
    WriteAll(File(2), Account("c.test", "cid", "flush", 0));
    WriteAll(File(5), "Interval=5\r\nPort=110\r\n");  // rejected: no server
  }
  std::string File(int number) const { return AccountFilePath(dir.Path(), number); }
  bool Exists(int number) const { return std::filesystem::exists(File(number)); }

  testing::TTempDir dir;
  TMessages messages;
};

// Unchecks the first account, deletes the second and saves. The third then moves from file 2 to
// file 1, and file 2 must disappear, or the account would be there twice.
TEST_F(AutoMuaDialogTest, ListsReadableAccountsAndSavesWithoutGaps) {
  const std::string rejected = ReadAll(File(5));
  TAutoMuaConfigDlg dlg(nullptr, dir.Path());
  EXPECT_EQ(dlg.windowTitle().toStdString(), "自動受信　設定ダイアログ");
  EXPECT_EQ(Lines(*dlg.CheckListBox),
            (Strings{"[x] [10分間隔] a.test:110 ann -> ann サーバに残す",
                     "[x] [10分間隔] b.test:110 ben -> ben メールボックスと同期する",
                     "[ ] [10分間隔] c.test:110 cid -> cid サーバから削除する"}));
  EXPECT_FALSE(dlg.ButtonDel->isEnabled());

  // The check mark is the account's Flg: on saving, file 0 changes from Flg=1 to Flg=0 and in
  // nothing else.
  Uncheck(*dlg.CheckListBox, 0);
  // Deleting works on the current row; the button stays disabled until there is one.
  dlg.CheckListBox->setCurrentRow(1);
  EXPECT_TRUE(dlg.ButtonDel->isEnabled());
  dlg.ButtonDel->click();
  dlg.ButtonOk->click();

  EXPECT_TRUE(messages.Only(QMessageBox::Information, kSaved));
  EXPECT_EQ(ReadAll(File(0)), Account("a.test", "ann", "keep 0", 0));
  EXPECT_EQ(ReadAll(File(1)), Account("c.test", "cid", "flush", 0));
  EXPECT_FALSE(Exists(2));
  // A file the dialog could not read is neither listed nor lost.
  EXPECT_EQ(ReadAll(File(5)), rejected);
}

TEST_F(AutoMuaDialogTest, AddAndEditGoThroughTheAccountDialog) {
  TAutoMuaConfigDlg dlg(nullptr, dir.Path());
  // The runner below holds this by reference, so assigning a new function changes what the next
  // account dialog is filled with.
  std::function<void(TOneAutoMuaConfigDlg&)> fill;
  // Takes the place of showing the account dialog to a user. It presses OK through ButtonOkClick,
  // so the dialog's own checks still run, and it reports acceptance from the dialog's result.
  dlg.SetEditorRunner([&fill](TOneAutoMuaConfigDlg& one) {
    fill(one);
    one.ButtonOkClick();
    return one.result() == QDialog::Accepted;
  });

  fill = [](TOneAutoMuaConfigDlg& one) {
    // A new account starts at port 110, keep, no interval.
    EXPECT_EQ(one.EditPort->text(), "110");
    EXPECT_EQ(one.EditInterval->text(), "0");
    EXPECT_TRUE(one.RadioButtonAction0->isChecked());
    one.EditServer->setText("d.test");
    one.EditUser->setText("dan");
    one.EditDistnation->setText("dora");
    one.EditKeep->setText("30");
  };
  dlg.ButtonAddClick();
  EXPECT_EQ(Lines(*dlg.CheckListBox).back(),
            "[x] [自動受信しない] d.test:110 dan -> dora 30分間サーバに残す");

  // The first checks prove that the editor opens with the stored values of the chosen account.
  // Then the interval goes from 10 to 15 and the action from delete to sync.
  fill = [](TOneAutoMuaConfigDlg& one) {
    EXPECT_EQ(one.EditServer->text(), "c.test");
    EXPECT_EQ(one.EditPass->text(), "pw");
    EXPECT_TRUE(one.RadioButtonAction2->isChecked());
    one.EditInterval->setText("15");
    one.RadioButtonAction1->setChecked(true);
  };
  dlg.CheckListBox->setCurrentRow(2);
  dlg.ButtonEdit->click();
  // The edited line keeps its check mark.
  EXPECT_EQ(Lines(*dlg.CheckListBox)[2],
            "[ ] [15分間隔] c.test:110 cid -> cid メールボックスと同期する");

  // An account dialog closed with キャンセル changes nothing.
  dlg.SetEditorRunner([](TOneAutoMuaConfigDlg& one) {
    one.EditServer->setText("ignored.test");
    return false;
  });
  // The current row is still 2, so this would rename c.test if the refused editor's values were
  // taken over.
  dlg.ButtonEditClick();
  dlg.ButtonAddClick();
  EXPECT_EQ(dlg.CheckListBox->count(), 4);

  dlg.ButtonOk->click();
  // The password wasn't touched in the editor and must come back as it was stored; "ignored.test"
  // must not appear.
  EXPECT_EQ(ReadAll(File(2)), Account("c.test", "cid", "sync", 0, 15));
  // Account 3 takes the next number free of the rejected file 0005; its
  // empty password is stored as "Pass===".
  EXPECT_EQ(ReadAll(File(3)),
            "Interval=0\r\nServer=d.test\r\nPort=110\r\nUser=dan\r\nPass===\r\n"
            "Distnation=dora\r\nAction=keep 30\r\nFlg=1\r\n");
}

// Deleting removes the line from the list only. The files change on OK, so after cancel even the
// deleted account's file has its old content.
TEST_F(AutoMuaDialogTest, CancelLeavesEveryFileUntouched) {
  const std::string first = ReadAll(File(0));
  TAutoMuaConfigDlg dlg(nullptr, dir.Path());
  dlg.CheckListBox->setCurrentRow(0);
  dlg.ButtonDel->click();
  dlg.ButtonCancel->click();
  EXPECT_EQ(ReadAll(File(0)), first);
  EXPECT_TRUE(Exists(1) && Exists(2) && Exists(5));
}

// The first empty field is the one reported, in the order server, user, destination; the port is
// checked after them. With all three empty, just the server is named.
TEST(OneAutoMuaDialogTest, RefusesMissingFieldsInOrderAndBadNumbers) {
  TMessages messages;
  struct Case {
    const char* server;
    const char* user;
    const char* distnation;
    const char* port;
    const char* refusal;
  } cases[] = {
      {"", "", "", "110", "サーバが指定されていません。"},
      {"s.test", "", "", "110", "ユーザ名が指定されていません。"},
      {"s.test", "u", "", "110", "配信先が指定されていません。"},
      {"s.test", "u", "d", "0", "ポート には、1 から 65535 までの数値を指定して下さい。"},
      {"s.test", "u", "d", "110", nullptr},
  };
  for (const Case& c : cases) {
    // A new dialog for each case, so the result of an earlier one can't pass for this one's.
    TOneAutoMuaConfigDlg one(nullptr);
    one.SetValues(5, c.server, 0, TOneAutoMua::kFlush, c.distnation, "", c.user, 110);
    // Set as text after SetValues, which takes the port as a number, so the case goes through the
    // check of what a user typed.
    one.EditPort->setText(c.port);
    // The recorder is shared by all cases; without clearing it, Only() would also see the refusals
    // of earlier ones.
    messages.shown.clear();
    one.ButtonOkClick();
    // A null refusal marks the case that must be accepted without a message, and whose action and
    // interval must read back as set.
    if (c.refusal) {
      EXPECT_TRUE(messages.Only(QMessageBox::Critical, c.refusal)) << c.refusal;
      EXPECT_NE(one.result(), QDialog::Accepted);
    } else {
      EXPECT_TRUE(messages.shown.empty());
      EXPECT_EQ(one.result(), QDialog::Accepted);
      EXPECT_EQ(one.Action(), TOneAutoMua::kFlush);
      EXPECT_EQ(one.Interval(), 5);
    }
  }
}

}  // namespace
}  // namespace pelmar::test
