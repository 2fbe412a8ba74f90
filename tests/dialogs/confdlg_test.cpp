// The list controllers and the folder chooser, driven on bare widgets.
#include "dialogs/confdlg.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <memory>

#include "dialogs/dialogtest.h"
#include "dialogs/datadlg.h"
#include "foundation/data.h"

namespace pelmar::test {
namespace {

// The widgets a list controller drives.
struct TWidgets {
  // The array starts out with null pointers, so the edits are made here, once the window exists as
  // their parent.
  TWidgets() {
    for (auto& edit : edits) edit = new QLineEdit(&window);
  }
  // The window must stay the first member: the initialisers below pass its address as parent. As
  // parent it also deletes the widgets, so nothing here frees them.
  QWidget window;
  QListWidget* list = new QListWidget(&window);
  QPushButton* add = new QPushButton(&window);
  QPushButton* del = new QPushButton(&window);
  QPushButton* edit = new QPushButton(&window);
  std::array<QLineEdit*, 5> edits{};
};

// Each test starts with two lines, row 0 checked and row 1 unchecked, and no row selected. The
// widgets are declared before the controller and so outlive it.
class ConfDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three of the five edits are in use, and only the first two are required.
    conf.Setup(3, w.edits, w.add, w.del, w.edit, w.list, {true, true, false, false, false});
    conf.AppendLine("alpha one x", true);
    conf.AppendLine("beta two", false);
    conf.UpdateButtons();
  }
  TWidgets w;
  TConfDlg conf;
  TMessages messages;
};

TEST_F(ConfDlgTest, AddRefusesLineEqualButForLetterCase) {
  // The text differs from row 0 in letter case alone, so this counts as a duplicate: Apply returns
  // false and the list stays as it was.
  EXPECT_FALSE(conf.Apply(TConfDlg::TButton::kAdd, "ALPHA One X"));
  EXPECT_TRUE(messages.Only(QMessageBox::Information, kDuplicate));
  EXPECT_EQ(Lines(*w.list), (std::vector<std::string>{"[x] alpha one x", "[ ] beta two"}));
}

TEST_F(ConfDlgTest, AddAppendsCheckedAndSelected) {
  EXPECT_TRUE(conf.Apply(TConfDlg::TButton::kAdd, "gamma three"));
  EXPECT_EQ(Lines(*w.list).back(), "[x] gamma three");
  // The fixture filled rows 0 and 1, so the appended line is row 2.
  EXPECT_EQ(conf.Selected(), 2);
  EXPECT_TRUE(messages.shown.empty());
}

TEST_F(ConfDlgTest, EditIntoAnExistingLineIsAcceptedAndChecksIt) {
  w.list->setCurrentRow(1);
  // Unlike an add, an edit is not compared with the other lines, so the list may end up with two
  // equal ones. Row 1 was unchecked before and comes back checked.
  EXPECT_TRUE(conf.Apply(TConfDlg::TButton::kEdit, "alpha one x"));
  EXPECT_EQ(Lines(*w.list), (std::vector<std::string>{"[x] alpha one x", "[x] alpha one x"}));
  EXPECT_EQ(conf.Selected(), 1);
}

TEST_F(ConfDlgTest, DeleteEmptiesEditsAndWithoutSelectionDoesNothing) {
  EXPECT_FALSE(conf.Apply(TConfDlg::TButton::kDelete, {}));
  EXPECT_FALSE(conf.Apply(TConfDlg::TButton::kEdit, "x y"));
  EXPECT_EQ(w.list->count(), 2);
  w.list->setCurrentRow(0);
  // The edits no longer match the selected line, which shows that the delete goes by the selected
  // row and not by the typed text.
  w.edits[0]->setText("something else");
  EXPECT_TRUE(conf.Apply(TConfDlg::TButton::kDelete, {}));
  EXPECT_EQ(Lines(*w.list), (std::vector<std::string>{"[ ] beta two"}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(w.edits[i]->text().isEmpty());
}

TEST_F(ConfDlgTest, RequiredEditsGateAddAndEditWhileDeleteFollowsSelection) {
  struct Case {
    const char* first;
    const char* second;
    bool selected;
    bool add, del, edit;
  } cases[] = {
      {"a", "", false, false, false, false},
      {"", "b", true, false, true, false},
      {"a", "b", false, true, false, false},
      {"a", "b", true, true, true, true},
  };
  for (const Case& c : cases) {
    // In the third case row 0 is still the current row from the second, because clearSelection()
    // leaves the current index alone. Delete must be disabled all the same, so the selection
    // decides and not the current row.
    w.list->clearSelection();
    if (c.selected) w.list->setCurrentRow(0);
    w.edits[0]->setText(c.first);
    w.edits[1]->setText(c.second);
    conf.UpdateButtons();
    SCOPED_TRACE(std::string(c.first) + "|" + c.second + "|" + (c.selected ? "sel" : "-"));
    EXPECT_EQ(w.add->isEnabled(), c.add);
    EXPECT_EQ(w.del->isEnabled(), c.del);
    EXPECT_EQ(w.edit->isEnabled(), c.edit);
  }
  conf.SetRequired({false, false, false, false, false});
  EXPECT_TRUE(w.add->isEnabled());
}

TEST_F(ConfDlgTest, ShowSelectedFillsWordsAndEmptiesTheRest) {
  // Row 1 has only two words, "beta" and "two". Without emptying the rest, the third edit would
  // keep text of another line.
  w.edits[2]->setText("stale");
  w.list->setCurrentRow(1);
  conf.ShowSelected();
  EXPECT_EQ(w.edits[0]->text(), "beta");
  EXPECT_EQ(w.edits[1]->text(), "two");
  EXPECT_TRUE(w.edits[2]->text().isEmpty());
}

TEST(DataDlgTest, EditsStoresAndRefusesDuplicates) {
  testing::TTempDir dir;
  // The two fields are separated by a tab, and a leading "#" marks a rule that is switched off,
  // which the list shows as an unchecked line.
  testing::WriteAll(dir / "replace.dat", "^To:\tX-To:\r\n#^Cc: (.*)\tX-Cc: $1\r\n");
  TData data(dir / "replace.dat", 2);
  TWidgets w;
  TMessages messages;
  TDataDlg dlg(w.add, w.del, w.edit, w.edits, {"pattern", "replacement"}, w.list, data);
  EXPECT_EQ(Lines(*w.list),
            (std::vector<std::string>{"[x] ^To:\tX-To:", "[ ] ^Cc: (.*)\tX-Cc: $1"}));
  EXPECT_FALSE(w.add->isEnabled());

  w.list->setCurrentRow(1);
  dlg.ShowSelected();
  EXPECT_EQ(w.edits[0]->text(), "^Cc: (.*)");
  EXPECT_EQ(w.edits[1]->text(), "X-Cc: $1");
  EXPECT_TRUE(w.edit->isEnabled());

  // Both fields differ from the first rule, "^To:" and "X-To:", by letter case only, so the add is
  // refused as a duplicate.
  w.edits[0]->setText("^to:");
  w.edits[1]->setText("x-to:");
  dlg.UpdateButtons();
  dlg.AddLine();
  EXPECT_TRUE(messages.Only(QMessageBox::Information, kDuplicate));

  w.edits[0]->setText("^Subject:");
  w.edits[1]->clear();  // an empty replacement is allowed
  dlg.UpdateButtons();
  dlg.AddLine();
  // The list now holds the To, Cc and Subject rules in this order. Deleting row 0 leaves the two
  // that are expected in the file.
  w.list->setCurrentRow(0);
  dlg.DeleteLine();
  EXPECT_TRUE(w.edits[0]->text().isEmpty());

  // Store() has to come before Save(): it hands the list's lines to the data object, which then
  // writes them. The unchecked Cc rule keeps its "#", and the empty replacement leaves a tab at
  // the end of its line.
  dlg.Store();
  ASSERT_TRUE(data.Save());
  EXPECT_EQ(testing::ReadAll(dir / "replace.dat"), "#^Cc: (.*)\tX-Cc: $1\r\n^Subject:\t\r\n");
}

TEST(FolderChooserTest, ChosenFolderKeepsItsCaseAndEndsInOneSlash) {
  // A slash is added only where it is missing. An empty choice stays empty, so a cancelled chooser
  // cannot turn into the root folder "/".
  struct Case {
    const char* chosen;
    const char* expected;
  } cases[] = {{"/srv/Data", "/srv/Data/"}, {"/srv/Data/", "/srv/Data/"}, {"", ""}};
  for (const Case& c : cases) {
    TFolderChoice choice(c.chosen);
    EXPECT_EQ(SelectFolder(nullptr).toStdString(), c.expected) << c.chosen;
  }
}

}  // namespace
}  // namespace pelmar::test
