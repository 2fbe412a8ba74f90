// The header rules dialog on a mail engine in its stopped form, and the
// About box.
#include "dialogs/headerconfigdlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <atomic>
#include <memory>

#include "dialogs/aboutdlg.h"
#include "dialogs/dialogtest.h"
#include "foundation/data.h"
#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "foundation/logscreen.h"
#include "mail/mail.h"

namespace pelmar::test {
namespace {

using testing::ReadAll;
using testing::WriteAll;
using Strings = std::vector<std::string>;

// Runs the header rules dialog on a mail engine built over two rule files in a temporary
// directory. The rules travel in steps: the engine loads the files, the dialog copies the rules
// into its lists, OK puts the lists back into the engine, and the engine writes the files when it
// is destroyed. The files must therefore exist before the engine is made, and a test resets the
// engine before it reads them. The About box at the end needs none of this.
class HeaderDialogTest : public ::testing::Test {
 protected:
  // The log takes the addresses of the lifetime and the screen, so both are declared before it.
  HeaderDialogTest() : log(&life, &screen) {
    WriteAll(dir / "addition.dat", "X-Added: yes\r\n#X-Off: 1\r\n");
    WriteAll(dir / "replace.dat", "^Subject: (.*)\tSubject: [ext] $1\r\n");
    mail = std::make_unique<TMail>(&life, &log, dir.Path(), "Pelmar", "3.0.0-b041",
                                   dir / "mail.conf", nullptr, nullptr);
  }

  testing::TTempDir dir;
  TLifetime life;
  testing::TKeptScreen screen;
  TLog log;
  // A pointer lets a test end the engine early with reset(). Being declared after the log and the
  // lifetime, it is also destroyed before them if a test does not.
  std::unique_ptr<TMail> mail;
  TMessages messages;
};

TEST_F(HeaderDialogTest, OkPutsTheRulesIntoTheEngineWhichSavesThemAtItsEnd) {
  THeaderConfigDlg dlg(nullptr, *mail);
  EXPECT_EQ(dlg.windowTitle().toStdString(), "ヘッダ変換　設定ダイアログ");
  EXPECT_EQ(Lines(*dlg.CheckListBoxAdition), (Strings{"[x] X-Added: yes", "[ ] X-Off: 1"}));
  EXPECT_EQ(Lines(*dlg.CheckListBoxReplace), (Strings{"[x] ^Subject: (.*)\tSubject: [ext] $1"}));

  // A replacement needs its pattern; the replacement may be empty.
  dlg.EditReplaceString->setText("X-Was-Received:");
  // The replacement text alone is not enough to enable the button.
  EXPECT_FALSE(dlg.ButtonReplaceAdd->isEnabled());
  dlg.EditReplacePattern->setText("^Received:");
  dlg.EditReplaceString->clear();
  EXPECT_TRUE(dlg.ButtonReplaceAdd->isEnabled());
  dlg.ButtonReplaceAdd->click();
  // Each page's buttons act on their own list.
  dlg.EditAditionString->setText("X-Filtered: pelmar");
  dlg.ButtonAditionAdd->click();
  // The list now reads X-Added, X-Off, X-Filtered. Selecting row 1 also fills the edit, and the
  // delete that follows removes X-Off.
  dlg.CheckListBoxAdition->setCurrentRow(1);
  EXPECT_EQ(dlg.EditAditionString->text(), "X-Off: 1");
  dlg.ButtonAditionDel->click();
  Uncheck(*dlg.CheckListBoxReplace, 0);
  EXPECT_EQ(mail->Addition().RecordCount(), 2);  // nothing changes before OK

  dlg.ButtonOk->click();
  EXPECT_TRUE(messages.Only(QMessageBox::Information, kSaved));
  // Records 0 and 1 are dereferenced below, so a wrong count has to stop the test here.
  ASSERT_EQ(mail->Replace().RecordCount(), 2);
  // The line unchecked in the dialog stays in the engine as a disabled record, and the file later
  // shows it with a "#" in front.
  EXPECT_FALSE(mail->Replace().Record(0)->Enabled);
  EXPECT_EQ(mail->Replace().Record(1)->Fields[0], "^Received:");

  mail.reset();
  EXPECT_EQ(ReadAll(dir / "addition.dat"), "X-Added: yes\r\nX-Filtered: pelmar\r\n");
  EXPECT_EQ(ReadAll(dir / "replace.dat"), "#^Subject: (.*)\tSubject: [ext] $1\r\n^Received:\t\r\n");
}

TEST_F(HeaderDialogTest, CancelLeavesTheEngineAndTheFilesAsTheyWere) {
  {
    // The block ends the dialog, which refers to the engine, before the engine is reset.
    THeaderConfigDlg dlg(nullptr, *mail);
    dlg.CheckListBoxReplace->setCurrentRow(0);
    dlg.ButtonReplaceDel->click();
    dlg.ButtonCancel->click();
  }
  // The deletion reached only the dialog's list, so the engine still has its rule and writes it
  // back unchanged.
  EXPECT_EQ(mail->Replace().RecordCount(), 1);
  mail.reset();
  EXPECT_EQ(ReadAll(dir / "replace.dat"), "^Subject: (.*)\tSubject: [ext] $1\r\n");
  EXPECT_TRUE(messages.shown.empty());
}

TEST(AboutDialogTest, ShowsNameAndVersion) {
  TAboutDlg about(nullptr, "3.0.0-b041", {});
  EXPECT_EQ(about.windowTitle().toStdString(), "バージョン情報");
  EXPECT_EQ(about.LabelApplicationName->text(), "Pelmar");
  EXPECT_EQ(about.Label3->text(), "Version");
  EXPECT_EQ(about.LabelVersion->text(), "3.0.0-b041");
  about.LogoClick();  // no home page: opens nothing
  about.ButtonOk->click();
  EXPECT_EQ(about.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace pelmar::test
