// The mailbox view of the main window: the queue and every user mailbox
// with their messages, as a two-root tree, and what a tree node stands for.
// A user's node holds, for a user of IMAP, a node for each of the user's
// folders beside INBOX with the folder's messages, then INBOX's messages.
//
//   QueueNodeText / BoxNodeText(name, count): the texts of the roots' child
//     counts ("QUEUE (3)", "QUEUE"; "taro (2)", "taro").
//   FolderNodeText(name, count): a folder's node ("Sent (1)", "Drafts"),
//     from its UTF-8 name.
//   QueueMessageText(message, queueTimeout) / BoxMessageText(message): the
//     text of one message node; it ends in the message's base name in
//     brackets.
//   FillMailTree(tree, mail, icons): rebuilds the tree from the engine's
//     boxes (every state); mailboxes without messages or folders and
//     directories of no registered user are left out.
//   ResolveSelection(node, mail): the box and base name a message node
//     stands for; no box for any other node.
//   RecountNode(node, mail): after a delete, the count in the text of the
//     box or folder node that held the message.
#pragma once

#include <QIcon>
#include <QString>
#include <array>
#include <string>

#include "store/mailbox.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace pelmar {

class TMail;

// Icons of the tree, by their index in the image list.
enum : int { kIconMail = 0, kIconQueue = 1, kIconBox = 2, kIconStoring = 3 };
using TTreeIcons = std::array<QIcon, 4>;

QString QueueNodeText(int count);
QString BoxNodeText(const std::string& name, int count);
QString FolderNodeText(const std::string& name, int count);
QString QueueMessageText(const TMList& message, int queueTimeout);
QString BoxMessageText(const TMList& message);

void FillMailTree(QTreeWidget* tree, TMail& mail, const TTreeIcons& icons);

struct TSelectedMail {
  TOneBox* Box = nullptr;
  std::string Base;
};
TSelectedMail ResolveSelection(const QTreeWidgetItem* node, TMail& mail);

void RecountNode(QTreeWidgetItem* boxNode, TMail& mail);

}  // namespace pelmar
