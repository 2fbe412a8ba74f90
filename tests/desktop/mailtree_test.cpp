// The mailbox tree from a data directory with boxes and queue entries: node
// texts and icons, what is left out, and what a node resolves to.
#include "desktop/mailtree.h"

#include <gtest/gtest.h>

#include <QPixmap>
#include <QTreeWidget>
#include <ctime>
#include <filesystem>

#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "foundation/tempdir.h"
#include "mail/mail.h"
#include "store/userfolders.h"

namespace pelmar {
namespace {

using testing::WriteAll;

// A message as the store keeps it: "MF_" + base and its record "DF_" + base.
void StoreMessage(const std::string& dir, const std::string& base, int status, int tries,
                  const std::string& from, const std::string& to, double arrive) {
  std::filesystem::create_directories(dir);
  // The text is 20 bytes long, 12 + 2 + 6 with the line ends, which is the "Size:20" the node
  // texts are compared with.
  std::string text = "Subject: x\r\n\r\nbody\r\n";
  TDf df = TDf::Create(from, to, "client.example", "127.0.0.1", "Tue, 22 Dec 2026 10:00:00 +0000");
  df.Status = static_cast<TStatus>(status);
  df.Tries = tries;
  df.ArriveTime = arrive;
  df.Size = static_cast<int>(text.size());
  df.Id = "id$1";
  // The names are appended directly, so `dir` has to end in a slash.
  WriteAll(dir + "MF_" + base, text);
  WriteAll(dir + "DF_" + base, df.Text());
}

// Each test starts with a tree already filled from a data directory on disk: two messages for
// alice, none for bob, one in the directory of an unregistered user and one in the queue. Tests
// change the store through `mail_` and then refresh the tree themselves, with RecountNode() for
// one node or FillMailTree() for all.
class MailTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteAll(dir_ / "mail.conf", "Domain=example.com\n");
    WriteAll(dir_ / "user.conf", "alice\tSecret1!\nbob\tSecret2!\n");
    now_ = static_cast<double>(std::time(nullptr));
    StoreMessage(dir_ / "mbox/alice/", "1766400000aaaaaa", 1, 0, "x@remote.example",
                 "alice@example.com", now_);
    // Status 0 marks a message still being stored; it is listed and counted like the other one but
    // gets the kIconStoring icon.
    StoreMessage(dir_ / "mbox/alice/", "1766400001aaaaab", 0, 0, "y@remote.example",
                 "alice@example.com", now_);
    std::filesystem::create_directories(dir_ / "mbox/bob/");  // empty: not shown
    // A directory of no registered user is not shown either.
    StoreMessage(dir_ / "mbox/carol/", "1766400002cccccc", 1, 0, "z@remote.example",
                 "carol@example.com", now_);
    // The two tries show up as "Tray:2" at the start of the node's text.
    StoreMessage(dir_ / "mqueue/", "1766400003qqqqqq", 1, 2, "alice@example.com",
                 "friend@remote.example", now_);
    // The engine is handed pointers to `life_` and `log_`. Both are declared before `mail_`, so
    // they are destroyed after it.
    mail_ = std::make_unique<TMail>(&life_, &log_, dir_.Path(), "Pelmar", "3.0.0-b041",
                                    dir_ / "mail.conf", nullptr, nullptr);
    for (size_t i = 0; i < icons_.size(); ++i) {
      QPixmap pixmap(20, 20);
      // Every icon is built from a pixmap of its own and so has its own cache key, by which the
      // tests tell the icons apart.
      pixmap.fill(QColor::fromHsv(int(i) * 60, 255, 255));
      icons_[i] = QIcon(pixmap);
    }
    FillMailTree(&tree_, *mail_, icons_);
  }

  testing::TTempDir dir_;
  TLifetime life_{false};
  TLog log_{&life_, nullptr};
  std::unique_ptr<TMail> mail_;
  QTreeWidget tree_;
  TTreeIcons icons_;
  double now_ = 0;
};

TEST_F(MailTreeTest, RootsBoxesAndMessages) {
  ASSERT_EQ(tree_.topLevelItemCount(), 2);
  QTreeWidgetItem* queue = tree_.topLevelItem(0);
  QTreeWidgetItem* boxes = tree_.topLevelItem(1);
  EXPECT_EQ(queue->text(0), "QUEUE (1)");
  ASSERT_EQ(queue->childCount(), 1);
  // The time in parentheses depends on when the test runs, so only the text before and after it is
  // compared.
  EXPECT_TRUE(queue->child(0)->text(0).startsWith("Tray:2 ("));
  EXPECT_TRUE(queue->child(0)->text(0).endsWith(
      " From:<alice@example.com> To:<friend@remote.example> Size:20 "
      "Date:Tue, 22 Dec 2026 10:00:00 +0000 [1766400003qqqqqq]"));
  EXPECT_EQ(boxes->text(0), "MAILBOX");
  // Only alice is left: bob's box is empty, and carol is not in user.conf although her directory
  // holds a message.
  ASSERT_EQ(boxes->childCount(), 1);
  QTreeWidgetItem* alice = boxes->child(0);
  EXPECT_EQ(alice->text(0), "alice (2)");
  ASSERT_EQ(alice->childCount(), 2);
  // QIcon has no comparison operator, but a copy keeps the cache key of the icon it was made from.
  auto icon = [](QTreeWidgetItem* node) { return node->icon(0).cacheKey(); };
  EXPECT_EQ(icon(queue), icons_[kIconQueue].cacheKey());
  EXPECT_EQ(icon(queue->child(0)), icons_[kIconQueue].cacheKey());
  EXPECT_EQ(icon(alice), icons_[kIconBox].cacheKey());
  EXPECT_EQ(icon(alice->child(0)), icons_[kIconMail].cacheKey());
  EXPECT_EQ(icon(alice->child(1)), icons_[kIconStoring].cacheKey());
  EXPECT_EQ(alice->child(0)->text(0),
            "From:<x@remote.example> To:<alice@example.com> Size:20 "
            "Date:Tue, 22 Dec 2026 10:00:00 +0000 [1766400000aaaaaa]");
}

TEST_F(MailTreeTest, SelectionResolvesMessagesOnly) {
  QTreeWidgetItem* queue = tree_.topLevelItem(0);
  QTreeWidgetItem* alice = tree_.topLevelItem(1)->child(0);
  TSelectedMail queued = ResolveSelection(queue->child(0), *mail_);
  // Pointers are compared here: the selection has to give the engine's own box object, not another
  // one for the same directory.
  EXPECT_EQ(queued.Box, mail_->GetQueue());
  EXPECT_EQ(queued.Base, "1766400003qqqqqq");
  TSelectedMail stored = ResolveSelection(alice->child(1), *mail_);
  EXPECT_EQ(stored.Box, mail_->GetBox("alice"));
  EXPECT_EQ(stored.Base, "1766400001aaaaab");
  // The element type is spelled out because a braced list mixing node pointers and nullptr has no
  // type to deduce. A root, a user's node and no selection at all each resolve to no box.
  for (const QTreeWidgetItem* node :
       std::initializer_list<const QTreeWidgetItem*>{queue, alice, nullptr})
    EXPECT_EQ(ResolveSelection(node, *mail_).Box, nullptr);
}

TEST_F(MailTreeTest, DeleteAndRecountChangesTheBoxText) {
  QTreeWidgetItem* alice = tree_.topLevelItem(1)->child(0);
  TSelectedMail selected = ResolveSelection(alice->child(0), *mail_);
  ASSERT_TRUE(selected.Box->DeleteMail(selected.Base));
  // DeleteMail() works on the store; the new number in the node's text is checked after this
  // recount.
  RecountNode(alice, *mail_);
  EXPECT_EQ(alice->text(0), "alice (1)");
  QTreeWidgetItem* queue = tree_.topLevelItem(0);
  TSelectedMail queued = ResolveSelection(queue->child(0), *mail_);
  ASSERT_TRUE(queued.Box->DeleteMail(queued.Base));
  RecountNode(queue, *mail_);
  // At zero the parentheses go too, so the text is not "QUEUE (0)".
  EXPECT_EQ(queue->text(0), "QUEUE");
}

// A user of IMAP has folders beside INBOX: each is a node with its
// messages, even an empty one, and a user with folders shows with an empty
// INBOX; a message of a folder resolves to the folder's box.
TEST_F(MailTreeTest, FoldersOfAUserUnderTheUsersNode) {
  TUserFolders& folders = mail_->GetBox("bob")->Folders();
  ASSERT_EQ(folders.Create("Sent"), TUserFolders::TResult::kDone);
  // Creating this nested folder also yields a node for its parent, hence three children below
  // after two calls of Create().
  ASSERT_EQ(folders.Create("日本語/報告"), TUserFolders::TResult::kDone);
  TOneBox* report = folders.Find("日本語/報告");
  ASSERT_NE(report, nullptr);
  StoreMessage(report->Dir(), "1766400004bbbbbb", 1, 0, "w@remote.example", "bob@example.com",
               now_);
  // The same tree is filled a second time and its nodes are replaced, so every node pointer has to
  // be fetched again after this call.
  FillMailTree(&tree_, *mail_, icons_);
  QTreeWidgetItem* boxes = tree_.topLevelItem(1);
  ASSERT_EQ(boxes->childCount(), 2);
  QTreeWidgetItem* bob = boxes->child(1);
  EXPECT_EQ(bob->text(0), "bob");
  ASSERT_EQ(bob->childCount(), 3);
  EXPECT_EQ(bob->child(0)->text(0), "Sent");
  EXPECT_EQ(bob->child(1)->text(0), "日本語");
  // A nested folder is not a child of its parent's node: it stands beside it under the user, with
  // its full path as text.
  QTreeWidgetItem* folder = bob->child(2);
  EXPECT_EQ(folder->text(0), "日本語/報告 (1)");
  ASSERT_EQ(folder->childCount(), 1);
  TSelectedMail selected = ResolveSelection(folder->child(0), *mail_);
  EXPECT_EQ(selected.Box, report);
  EXPECT_EQ(selected.Base, "1766400004bbbbbb");
  EXPECT_EQ(ResolveSelection(folder, *mail_).Box, nullptr);
  ASSERT_TRUE(selected.Box->DeleteMail(selected.Base));
  RecountNode(folder, *mail_);
  EXPECT_EQ(folder->text(0), "日本語/報告");
}

TEST(MailTreeText, QueueMessageShowsTheTimeOfReturn) {
  std::tm arrive{};
  // Years count from 1900 and months from 0, so this is 31 December 2026, 20:05.
  arrive.tm_year = 2026 - 1900;
  arrive.tm_mon = 11;
  arrive.tm_mday = 31;
  arrive.tm_hour = 20;
  arrive.tm_min = 5;
  // A negative value lets mktime find out itself whether summer time applies. The time is local,
  // as is the expected text.
  arrive.tm_isdst = -1;
  TMList message;
  message.Base = "1766400003qqqqqq";
  message.Df.Tries = 3;
  message.Df.ArriveTime = static_cast<double>(std::mktime(&arrive));
  message.Df.From = "a@b";
  message.Df.To = "c@d";
  message.Df.Size = 5;
  message.Df.Date = "D";
  // 480 minutes later is the next year.
  EXPECT_EQ(QueueMessageText(message, 480),
            "Tray:3 (2027/01/01 04:05) From:<a@b> To:<c@d> Size:5 Date:D [1766400003qqqqqq]");
  EXPECT_EQ(QueueNodeText(0), "QUEUE");
  EXPECT_EQ(BoxNodeText("taro", 0), "taro");
}

}  // namespace
}  // namespace pelmar
