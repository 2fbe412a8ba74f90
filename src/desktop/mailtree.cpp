// The mailbox tree: node texts, the rebuild and the selection.
#include "desktop/mailtree.h"

#include <QTreeWidget>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

#include "desktop/logview.h"
#include "foundation/format.h"
#include "mail/mail.h"
#include "mail/mailoption.h"
#include "store/userfolders.h"

namespace pelmar {

namespace {

// Builds a tree of the queue and the user mailboxes, and later works back from a node to the box
// and message it shows. Nodes keep no pointer to a box: FillMailTree puts names, counts and base
// names into the node texts, and ResolveSelection and RecountNode read them back, so the text
// makers and these readers must change together. A node's depth and its root's text tell queue
// messages from mailbox messages. User names pass through DisplayText and SystemText as CP932,
// while folder names stay UTF-8 under kFolderRole.
const char kMailRoot[] = "MAILBOX";
// A folder node carries its folder's UTF-8 name under this role.
constexpr int kFolderRole = Qt::UserRole;

std::string MessageFields(const TMList& message) {
  const TDf& df = message.Df;
  // The base name must stay in the last pair of brackets, where ResolveSelection looks for it.
  return Format("From:<%s> To:<%s> Size:%d Date:%s [%s]", df.From.c_str(), df.To.c_str(), df.Size,
                df.Date.c_str(), message.Base.c_str());
}

int MessageIcon(const TMList& message, int readyIcon) {
  // A message still being stored shows that icon in the queue and in mailboxes alike.
  return message.Df.Status == TStatus::kStoring ? kIconStoring : readyIcon;
}

QTreeWidgetItem* AddNode(QTreeWidgetItem* parent, const QString& text, const QIcon& icon) {
  auto* node = new QTreeWidgetItem(parent, QStringList{text});
  node->setIcon(0, icon);
  return node;
}

// The box of a box or folder node.
TOneBox* BoxOfContainer(const QTreeWidgetItem* container, TMail& mail) {
  // Only folder nodes have data under this role; a user node yields an invalid value and is its
  // own user.
  const QVariant folder = container->data(0, kFolderRole);
  const QTreeWidgetItem* user = folder.isValid() ? container->parent() : container;
  // The user node must sit directly under a root. A root itself, or a node deeper down, gives no
  // box.
  if (!user || !user->parent() || user->parent()->parent()) return nullptr;
  // The name ends at the first space, so "taro (2)" gives "taro"; this relies on user names
  // without spaces. SystemText turns the shown text back into the CP932 bytes GetBox is asked
  // with.
  std::string name = SystemText(user->text(0).section(' ', 0, 0));
  TOneBox* box = name.empty() ? nullptr : mail.GetBox(name);
  if (!box || !folder.isValid()) return box;
  return box->Folders().Find(folder.toString().toStdString());
}

// The box a message node belongs to.
TOneBox* BoxOfNode(const QTreeWidgetItem* node, TMail& mail) {
  const QTreeWidgetItem* parent = node->parent();
  if (!parent) return nullptr;
  // Directly under a root, a child of MAILBOX is a user node and stands for no message; a child of
  // the other root is a queued message. Anything deeper has a user or folder node as its parent.
  if (!parent->parent()) return parent->text(0) == kMailRoot ? nullptr : mail.GetQueue();
  return BoxOfContainer(parent, mail);
}

void AddMessages(QTreeWidgetItem* node, const std::vector<TMList>& list, const TTreeIcons& icons) {
  for (const TMList& message : list)
    AddNode(node, BoxMessageText(message), icons[MessageIcon(message, kIconMail)]);
}

// The nodes of the user's folders beside INBOX; false when the user has none.
bool AddFolders(QTreeWidgetItem* userNode, TOneBox& box, const TTreeIcons& icons) {
  TUserFolders& folders = box.Folders();
  if (!folders.Made()) return false;
  const std::vector<std::string> names = folders.Names();
  for (const std::string& name : names) {
    TOneBox* folder = folders.Find(name);
    if (!folder) continue;
    std::vector<TMList> list;
    folder->GetMList(list, true);
    QTreeWidgetItem* node =
        AddNode(userNode, FolderNodeText(name, int(list.size())), icons[kIconBox]);
    // The node text may end in a count and a folder name may hold spaces, so the bare name is kept
    // apart from the text.
    node->setData(0, kFolderRole, QString::fromStdString(name));
    AddMessages(node, list, icons);
  }
  // True even if the folders are all empty, which keeps the user's node in the tree.
  return !names.empty();
}

std::vector<std::string> MailDirEntries(const std::string& mailDir) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code forms throw nothing: a directory that can't be opened gives an empty list, and
  // an error on the way ends the walk with the names found so far.
  for (std::filesystem::directory_iterator it(mailDir, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_directory(error)) names.push_back(it->path().filename().string());
  }
  // The directory iterator promises no order; sorting keeps the users in the same places at each
  // rebuild.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

QString QueueNodeText(int count) {
  return count > 0 ? QString("QUEUE (%1)").arg(count) : QString("QUEUE");
}

QString BoxNodeText(const std::string& name, int count) {
  std::string text = count > 0 ? Format("%s (%d)", name.c_str(), count) : name;
  return DisplayText(text);
}

QString FolderNodeText(const std::string& name, int count) {
  QString text = QString::fromStdString(name);
  return count > 0 ? QString("%1 (%2)").arg(text).arg(count) : text;
}

QString QueueMessageText(const TMList& message, int queueTimeout) {
  // The time shown is the arrival plus the timeout, taken in minutes: a timeout of 60 adds 3600
  // seconds. It is displayed in local time.
  std::time_t returned = static_cast<std::time_t>(message.Df.ArriveTime) + queueTimeout * 60;
  std::tm local{};
  localtime_r(&returned, &local);
  std::string text =
      Format("Tray:%d (%4.4d/%2.2d/%2.2d %2.2d:%2.2d) ", message.Df.Tries, local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  return DisplayText(text + MessageFields(message));
}

QString BoxMessageText(const TMList& message) { return DisplayText(MessageFields(message)); }

void FillMailTree(QTreeWidget* tree, TMail& mail, const TTreeIcons& icons) {
  // Deletes all nodes, so a node pointer held from before the rebuild must not be used afterwards.
  tree->clear();
  std::vector<TMList> list;
  TOneBox* queue = mail.GetQueue();
  if (queue) queue->GetMList(list, true);
  auto* queueRoot = new QTreeWidgetItem(tree, QStringList{QueueNodeText(int(list.size()))});
  queueRoot->setIcon(0, icons[kIconQueue]);
  for (const TMList& message : list)
    AddNode(queueRoot, QueueMessageText(message, mail.Option().QueueTimeout),
            icons[MessageIcon(message, kIconQueue)]);

  auto* mailRoot = new QTreeWidgetItem(tree, QStringList{QString(kMailRoot)});
  mailRoot->setIcon(0, icons[kIconMail]);
  for (const std::string& name : MailDirEntries(mail.Option().MailDir)) {
    TOneBox* box = mail.GetBox(name);
    // Skips directories without a registered box, and the queue, which already has its own root.
    if (!box || box == queue) continue;
    list.clear();
    box->GetMList(list, true);
    QTreeWidgetItem* boxNode =
        AddNode(mailRoot, BoxNodeText(name, int(list.size())), icons[kIconBox]);
    // The user's node has to exist before its folders can hang from it, so whether it is needed
    // shows only now. Deleting a QTreeWidgetItem also takes it out of its parent.
    const bool folders = AddFolders(boxNode, *box, icons);
    if (!folders && list.empty()) delete boxNode;
    else AddMessages(boxNode, list, icons);
  }
  tree->expandAll();
}

TSelectedMail ResolveSelection(const QTreeWidgetItem* node, TMail& mail) {
  TSelectedMail selected;
  if (!node) return selected;
  QString text = node->text(0);
  // The last brackets are taken because addresses earlier in the text may contain some. A text
  // without a pair, such as "taro (2)", leaves the selection empty.
  const qsizetype open = text.lastIndexOf('[');
  const qsizetype close = text.lastIndexOf(']');
  if (open < 0 || close <= open) return selected;
  selected.Box = BoxOfNode(node, mail);
  // Base is filled only together with Box, so callers can test Box alone.
  if (selected.Box) selected.Base = text.mid(open + 1, close - open - 1).toStdString();
  return selected;
}

void RecountNode(QTreeWidgetItem* boxNode, TMail& mail) {
  std::vector<TMList> list;
  // A node without a parent is taken for the queue root, so the MAILBOX root must not be passed
  // in. The count is read anew from the box, not lowered by one.
  if (!boxNode->parent()) {
    if (TOneBox* queue = mail.GetQueue()) queue->GetMList(list, true);
    boxNode->setText(0, QueueNodeText(int(list.size())));
    return;
  }
  // If the box is no longer found, the list stays empty and the text loses its count.
  if (TOneBox* box = BoxOfContainer(boxNode, mail)) box->GetMList(list, true);
  const QVariant folder = boxNode->data(0, kFolderRole);
  if (folder.isValid()) {
    boxNode->setText(0, FolderNodeText(folder.toString().toStdString(), int(list.size())));
    return;
  }
  std::string name = SystemText(boxNode->text(0).section(' ', 0, 0));
  boxNode->setText(0, BoxNodeText(name, int(list.size())));
}

}  // namespace pelmar
