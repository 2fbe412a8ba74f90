// The users, aliases and smart-host dialogs: opened on a fixture file,
// edited through their widgets, saved with OK and compared byte for byte.
#include <sys/stat.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <filesystem>

#include "dialogs/aliasesconfigdlg.h"
#include "dialogs/dialogtest.h"
#include "dialogs/hostsconfigdlg.h"
#include "dialogs/userconfigdlg.h"
#include "mail/users.h"

namespace pelmar::test {
namespace {

using testing::ReadAll;
using testing::WriteAll;
using Strings = std::vector<std::string>;

// Opens the three list dialogs on files with valid, disabled and unusable lines, edits them
// through their widgets and compares the saved file byte for byte. A list line shows the entry in
// columns and masks passwords, while the edits hold the real values, so the tests check both. OK
// rewrites the whole file in one normal form, so even untouched entries may change their spelling;
// Cancel leaves it alone. Pad builds the expected first column of 20 bytes and takes names of up
// to 20 bytes only, since a longer one would make the unsigned difference wrap around.
std::string Pad(const std::string& name) { return name + std::string(20 - name.size(), ' '); }

// The two names sit at the edge of the 20-byte column. After the separating blank, the first is
// followed by two blanks and the second by one.
const std::string kName19 = "abcdefghijklmnopqrs";
const std::string kName20 = "abcdefghijklmnopqrst";

// The users come in both stored forms, with the password in clear or as Base64 behind "==", and
// one is disabled. The comment and the line without a tab are no users: they take no row in the
// list and are gone after OK.
class UserDialogTest : public ::testing::Test {
 protected:
  UserDialogTest() {
    WriteAll(path,
             "alice\t==U2VjcmV0MSE=\r\n"
             "#bob\tno\r\n"
             "# a comment\r\n"
             "no tab here\r\n" +
                 kName19 + "\tOther2#x\r\n" + kName20 + "\t==cHc=\r\n");
  }
  // The dialog reads the file while it is built, so a test that wants other content at the start
  // must write it before this call.
  std::unique_ptr<TUserConfigDlg> Open() {
    return std::make_unique<TUserConfigDlg>(nullptr, path, TMailOption(dir.Path()));
  }
  testing::TTempDir dir;
  std::string path = dir / "user.conf";
  TMessages messages;
};

TEST_F(UserDialogTest, ShowsUsersWithPasswordMask) {
  auto dlg = Open();
  EXPECT_EQ(dlg->windowTitle().toStdString(), "ユーザ　設定ダイアログ");
  // The mask has seven stars whatever the password's length, so it does not give the length away.
  // The word "no" is shown as it is.
  EXPECT_EQ(Lines(*dlg->CheckListBox),
            (Strings{"[x] " + Pad("alice") + " *******", "[ ] " + Pad("bob") + " no",
                     "[x] " + kName19 + "  *******", "[x] " + kName20 + " *******"}));
  EXPECT_EQ(dlg->Edit1->echoMode(), QLineEdit::Password);
  dlg->CheckListBox->setCurrentRow(0);
  EXPECT_EQ(dlg->Edit0->text(), "alice");
  // The edit holds the real password and hides it by its echo mode only. This is why a user can be
  // renamed without typing the password again.
  EXPECT_EQ(dlg->Edit1->text(), "Secret1!");
  EXPECT_TRUE(dlg->ButtonEdit->isEnabled());
}

TEST_F(UserDialogTest, EditsAreWrittenOnOkInTheirStoredForm) {
  auto dlg = Open();
  // Rename alice without touching her password.
  dlg->CheckListBox->setCurrentRow(0);
  // Edit1 still holds the password filled in by the selection, so the stored password must come
  // out unchanged under the new name.
  dlg->Edit0->setText("alicia");
  dlg->ButtonEdit->click();
  // Disable the 19-character user, delete the 20-character one.
  Uncheck(*dlg->CheckListBox, 2);
  // Rows count users only: 0 is alice, 1 bob, 2 the 19-character name and 3 the 20-character one.
  dlg->CheckListBox->setCurrentRow(3);
  dlg->ButtonDel->click();
  // A new user.
  dlg->Edit0->setText("dave");
  dlg->Edit1->setText("Pa55word!");
  dlg->ButtonAdd->click();
  dlg->ButtonOk->click();

  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_TRUE(messages.Only(QMessageBox::Information, kSaved));
  // Passwords that were in clear come out in the "==" form, also bob's "no", which nobody touched.
  // The disabled users carry a "#".
  EXPECT_EQ(ReadAll(path),
            "alicia\t==U2VjcmV0MSE=\r\n"
            "#bob\t==bm8=\r\n"
            "#" +
                kName19 +
                "\t==T3RoZXIyI3g=\r\n"
                "dave\t==UGE1NXdvcmQh\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds passwords, so only its owner may read and write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A POP3 password change made while the dialog is open survives its OK,
// unless the dialog itself changed that user's password.
TEST_F(UserDialogTest, APasswordChangedMeanwhileIsKept) {
  auto dlg = Open();
  // Both changes go straight to the file while the dialog still holds the old passwords.
  ASSERT_TRUE(ChangeUserPassword(path, "alice", "Changed1!"));
  ASSERT_TRUE(ChangeUserPassword(path, kName19, "Changed2!"));
  // Row 2 is the 19-character user. The password typed here wins over "Changed2!", while alice,
  // untouched in the dialog, keeps the new one from the file.
  dlg->CheckListBox->setCurrentRow(2);
  dlg->Edit1->setText("Typed3!x");
  dlg->ButtonEdit->click();
  dlg->ButtonOk->click();
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_EQ(ReadAll(path),
            "alice\t==Q2hhbmdlZDEh\r\n"
            "#bob\t==bm8=\r\n" +
                kName19 + "\t==VHlwZWQzIXg=\r\n" + kName20 + "\t==cHc=\r\n");
}

TEST_F(UserDialogTest, RefusalsChangeNothing) {
  auto dlg = Open();
  // A known name with any password shows the same masked line: a duplicate.
  dlg->Edit0->setText("alice");
  dlg->Edit1->setText("Pa55word!");
  dlg->ButtonAdd->click();
  EXPECT_TRUE(messages.Only(QMessageBox::Information, kDuplicate));
  // The password policy refuses with its own text, for add and for edit.
  messages.shown.clear();
  dlg->Edit0->setText("erin");
  dlg->Edit1->setText("short");
  dlg->ButtonAdd->click();
  dlg->CheckListBox->setCurrentRow(0);
  // The comparison with the name ignores letter case. "ALICE" has only 5 characters as well, yet
  // the message is the one about the name, so that check comes before the one for the length.
  dlg->Edit1->setText("ALICE");
  dlg->ButtonEdit->click();
  EXPECT_EQ(messages.Texts(), (Strings{"パスワードは、8 文字以上必要です。",
                                       "ユ-ザ名と同一のパスワードは指定できません。"}));
  EXPECT_EQ(messages.shown[0].first, QMessageBox::Critical);
  // Neither the duplicate nor the refused user was added, so the four lines of the file remain.
  EXPECT_EQ(dlg->CheckListBox->count(), 4);
  // Both edits are required.
  dlg->Edit1->clear();
  // Row 0 is still selected, so the empty password alone is what disables the edit button.
  EXPECT_FALSE(dlg->ButtonAdd->isEnabled());
  EXPECT_FALSE(dlg->ButtonEdit->isEnabled());

  messages.shown.clear();
  dlg->ButtonOk->click();
  // The refused values are nowhere in the file. OK still rewrites it, which turns the two
  // passwords in clear into their stored form.
  EXPECT_EQ(ReadAll(path), "alice\t==U2VjcmV0MSE=\r\n#bob\t==bm8=\r\n" + kName19 +
                               "\t==T3RoZXIyI3g=\r\n" + kName20 + "\t==cHc=\r\n");
}

TEST_F(UserDialogTest, CancelWritesNothing) {
  const std::string before = ReadAll(path);
  auto dlg = Open();
  dlg->CheckListBox->setCurrentRow(0);
  dlg->ButtonDel->click();
  dlg->ButtonCancel->click();
  EXPECT_EQ(dlg->result(), QDialog::Rejected);
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_TRUE(messages.shown.empty());
}

TEST_F(UserDialogTest, FileThatCannotBeWrittenIsReportedAndKeepsTheDialogOpen) {
  auto dlg = Open();
  std::filesystem::remove(path);
  // With a directory in the file's place the save fails whatever rights the test runs with; taking
  // away write permission would not stop root.
  std::filesystem::create_directory(path);  // nothing can replace a directory
  dlg->ButtonOk->click();
  // The dialog must not end as accepted, or the user's edits would be lost with it.
  EXPECT_NE(dlg->result(), QDialog::Accepted);
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0].first, QMessageBox::Critical);
  // The wording is left open, but the message has to name the file.
  EXPECT_NE(messages.shown[0].second.find(path), std::string::npos);
}

TEST(DisplayLineTest, FirstWordIsPaddedTo20BytesOfItsStoredForm) {
  // The width counts bytes in CP932, where these Japanese characters take two each: 山田 has 4 and
  // gets 16 blanks, 営業部 has 6 and gets 14. One more blank separates the columns. Counting UTF-8
  // bytes, three per character, would pad too little.
  struct Case {
    QString line;
    std::string expected;
  } cases[] = {
      {TUserConfigDlg::UserDisplayLine(QString::fromStdString(kName19), "x"),
       kName19 + "  *******"},
      {TUserConfigDlg::UserDisplayLine(QString::fromStdString(kName20), "no"), kName20 + " no"},
      // Two double-width characters take four of the 20 bytes.
      {TUserConfigDlg::UserDisplayLine("山田", "x"), "山田" + std::string(16, ' ') + " *******"},
      {TAliasesConfigDlg::AliasDisplayLine("営業部", "bob"),
       "営業部" + std::string(14, ' ') + " bob"},
      {THostsConfigDlg::HostDisplayLine(QString::fromStdString(kName20), "s", 25, "", ""),
       kName20 + " s 25"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line.toStdString(), c.expected);
}

TEST(DisplayLineTest, JapaneseNamesTravelInTheirStoredForm) {
  testing::TTempDir dir;
  const std::string path = dir / "aliases.conf";
  // The file is written in CP932 while the list is compared in UTF-8. OK without an edit must give
  // back the same bytes, so the text is converted in both directions without loss.
  const std::string content = Sjis("営業部:山田\r\n");
  WriteAll(path, content);
  TMessages messages;
  TAliasesConfigDlg dlg(nullptr, path);
  EXPECT_EQ(Lines(*dlg.CheckListBox), (Strings{"[x] 営業部" + std::string(14, ' ') + " 山田"}));
  dlg.ButtonOk->click();
  EXPECT_EQ(ReadAll(path), content);
}

TEST(AliasDialogTest, EditsAreWrittenOnOk) {
  testing::TTempDir dir;
  const std::string path = dir / "aliases.conf";
  // The line "broken" has no colon and the one before it is a comment, so neither gets a row. The
  // blanks around bob and carol are dropped when the line is read.
  WriteAll(path, "staff:alice\r\n#sales: bob , carol\r\n## comment\r\nbroken\r\n" + kName20 +
                     ":root\r\n");
  TMessages messages;
  TAliasesConfigDlg dlg(nullptr, path);
  EXPECT_EQ(Lines(*dlg.CheckListBox),
            (Strings{"[x] " + Pad("staff") + " alice", "[ ] " + Pad("sales") + " bob,carol",
                     "[x] " + kName20 + " root"}));
  dlg.CheckListBox->setCurrentRow(1);
  EXPECT_EQ(dlg.Edit0->text(), "sales");
  EXPECT_EQ(dlg.Edit1->text(), "bob,carol");
  // Ticking the line in the list is enough to enable the alias: no edit is needed, and its "#" is
  // gone from the saved file.
  dlg.CheckListBox->item(1)->setCheckState(Qt::Checked);
  // A target typed with a blank keeps its first word only.
  dlg.Edit0->setText("info");
  dlg.Edit1->setText("dave erin");
  dlg.ButtonAdd->click();
  // The text "dave erin" is cut to "dave" again before the comparison, so the second add meets the
  // line that the first one made.
  dlg.ButtonAdd->click();  // the same line again is a duplicate
  EXPECT_TRUE(messages.Only(QMessageBox::Information, kDuplicate));
  dlg.CheckListBox->setCurrentRow(0);
  dlg.ButtonDel->click();
  messages.shown.clear();
  dlg.ButtonOk->click();
  EXPECT_TRUE(messages.Only(QMessageBox::Information, kSaved));
  // The staff alias was row 0 and is deleted. The others keep their order and the new one comes
  // last.
  EXPECT_EQ(ReadAll(path), "sales:bob,carol\r\n" + kName20 + ":root\r\ninfo:dave\r\n");
}

// The entries cover the forms a line can take: domain and server alone, the full five fields, a
// user with an empty password, and a port with empty user and password. Fields are separated by
// tabs, so the password "pa ss" may contain a blank.
class HostsDialogTest : public ::testing::Test {
 protected:
  HostsDialogTest() {
    WriteAll(path,
             "example.com\trelay.example.net\r\n"
             "#*.test\tsmart.test\t587\tuser1\tpa ss\r\n"
             "nopass.test\tsmart.test\t25\tuser2\t\r\n"
             "## comment\r\n"
             "plain.test\tmx.plain.test\t2525\t\t\r\n");
  }
  testing::TTempDir dir;
  std::string path = dir / "hosts.conf";
  TMessages messages;
};

TEST_F(HostsDialogTest, ShowsEntriesWithMaskedPasswords) {
  THostsConfigDlg dlg(nullptr, path);
  // The entry with a user and no password is not an entry of the dialog.
  EXPECT_EQ(Lines(*dlg.CheckListBox),
            (Strings{"[x] " + Pad("example.com") + " relay.example.net 25",
                     "[ ] " + Pad("*.test") + " smart.test 587 user1 *******",
                     "[x] " + Pad("plain.test") + " mx.plain.test 2525"}));
  EXPECT_FALSE(dlg.CheckBoxSmtpAuth->isChecked());
  // No row is selected yet, so authentication is off and its edits are locked. Selecting the entry
  // with a user below ticks the box and unlocks them.
  EXPECT_FALSE(dlg.EditUser->isEnabled());
  dlg.CheckListBox->setCurrentRow(1);
  EXPECT_TRUE(dlg.CheckBoxSmtpAuth->isChecked());
  EXPECT_TRUE(dlg.EditPass->isEnabled());
  EXPECT_EQ(dlg.EditUser->text(), "user1");
  // The blank in the password survives, which it would not if the edits were filled by splitting
  // the displayed line into words.
  EXPECT_EQ(dlg.EditPass->text(), "pa ss");
  EXPECT_EQ(dlg.EditPass->echoMode(), QLineEdit::Password);
}

TEST_F(HostsDialogTest, ListLinesAreShownWhole) {
  // A smart host as providers name them, with its user.
  WriteAll(
      path,
      "mail.example-office.jp\tsmtp.example-provider.ne.jp\t587\toffice@example-office.jp\tpw\r\n");
  THostsConfigDlg dlg(nullptr, path);
  // Only a shown dialog has been laid out. Before that the viewport has no meaningful width to
  // compare with.
  dlg.show();
  ASSERT_EQ(dlg.CheckListBox->count(), 1);
  QListWidgetItem* item = dlg.CheckListBox->item(0);
  QRect line = dlg.CheckListBox->visualItemRect(item);
  // This is the width of the text alone. The comparison below adds twice the font height as room
  // for the check box and the margins.
  int textWidth = dlg.CheckListBox->fontMetrics().horizontalAdvance(item->text());
  // The check box comes first; the text after it must fit into the view.
  EXPECT_LE(line.left() + textWidth + 2 * dlg.CheckListBox->fontMetrics().height(),
            dlg.CheckListBox->viewport()->width())
      << item->text().toStdString();
}

TEST_F(HostsDialogTest, PortEditShowsItsDecimalValue) {
  THostsConfigDlg dlg(nullptr, path);
  // Leading zeros are dropped, and a value of zero empties the edit instead of showing a port that
  // cannot be used.
  struct Case {
    const char* typed;
    const char* shown;
  } cases[] = {{"0587", "587"}, {"0", ""}, {"25", "25"}};
  for (const Case& c : cases) {
    dlg.EditPort->setText(c.typed);
    EXPECT_EQ(dlg.EditPort->text().toStdString(), c.shown) << c.typed;
  }
}

TEST_F(HostsDialogTest, EditsAreWrittenOnOkWithRealPasswords) {
  THostsConfigDlg dlg(nullptr, path);
  // Authentication needs user and password.
  dlg.EditDomain->setText("new.test");
  dlg.EditServer->setText("gw.test");
  // The leading zero is typed on purpose: the file must hold 465.
  dlg.EditPort->setText("0465");
  dlg.CheckBoxSmtpAuth->setChecked(true);
  dlg.EditUser->setText("me");
  // Domain, server, port and user are filled in, so the missing password is what keeps the button
  // disabled.
  EXPECT_FALSE(dlg.ButtonAdd->isEnabled());
  dlg.EditPass->setText("s3cret");
  dlg.ButtonAdd->click();
  // Authentication off empties user and password; the edit drops them.
  dlg.CheckListBox->setCurrentRow(1);
  dlg.CheckBoxSmtpAuth->setChecked(false);
  EXPECT_TRUE(dlg.EditUser->text().isEmpty());
  EXPECT_TRUE(dlg.EditPass->text().isEmpty());
  // The edit also checks the line, so "*.test" is saved without the "#" it had before.
  dlg.ButtonEdit->click();
  // The first entry is disabled; the last one deleted.
  Uncheck(*dlg.CheckListBox, 0);
  // Row 2 is plain.test, the last entry read from the file. The new.test entry added above stands
  // behind it in row 3 and stays.
  dlg.CheckListBox->setCurrentRow(2);
  dlg.ButtonDel->click();
  dlg.ButtonOk->click();

  EXPECT_TRUE(messages.Only(QMessageBox::Information, kSaved));
  // The first entry had only two fields and is saved with five: the port 25 it was shown with, and
  // an empty user and password.
  EXPECT_EQ(ReadAll(path),
            "#example.com\trelay.example.net\t25\t\t\r\n"
            "*.test\tsmart.test\t587\t\t\r\n"
            "new.test\tgw.test\t465\tme\ts3cret\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // This file holds passwords in clear, so its rights are limited to the owner as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HostsDialogTest, CancelWritesNothing) {
  // The content is read before the dialog is built, so a write at opening would show up as a
  // difference too.
  const std::string before = ReadAll(path);
  THostsConfigDlg dlg(nullptr, path);
  dlg.CheckListBox->setCurrentRow(0);
  dlg.ButtonDel->click();
  dlg.ButtonCancel->click();
  EXPECT_EQ(ReadAll(path), before);
}

}  // namespace
}  // namespace pelmar::test
