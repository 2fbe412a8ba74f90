// Pieces shared by the form-style settings dialogs (server and DNS):
// the log choices, folder rows with their "参照..." buttons, titled groups
// and the blank-separated list fields.
//
//   LogLevelItems() / LogTypeItems(): the captions of the log radio groups.
//   FolderRow(edit, button): the edit with its button beside it.
//   ConnectFolderButton(owner, button, edit): the button opens the folder
//     chooser; a chosen folder replaces the edit's text, cancelling keeps it.
//   Group(title, layout): a group box around the layout.
//   ListText(values): the values, each followed by one blank.
//   ListValues(text): the blank-separated words of a field.
#pragma once

#include <QString>
#include <QStringList>
#include <string>
#include <vector>

class QGroupBox;
class QLayout;
class QLineEdit;
class QPushButton;
class QWidget;

namespace pelmar {

QStringList LogLevelItems();
QStringList LogTypeItems();
QWidget* FolderRow(QLineEdit* edit, QPushButton* button);
void ConnectFolderButton(QWidget* owner, QPushButton* button, QLineEdit* edit);
QGroupBox* Group(const QString& title, QLayout* layout);
QString ListText(const std::vector<std::string>& values);
std::vector<std::string> ListValues(const QString& text);

}  // namespace pelmar
