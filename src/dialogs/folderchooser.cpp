// Folder choice through the platform's directory dialog.
#include "dialogs/folderchooser.h"

#include <QDir>
#include <QFileDialog>

namespace pelmar {

namespace {

// Lets the user pick a folder and gives it one form, ending in a slash. SelectFolder asks the hook
// held here if one is set, otherwise Qt's dialog, and passes either answer through FolderEditText.
TFolderHook& Hook() {
  static TFolderHook hook;
  return hook;
}

}  // namespace

QString FolderEditText(const QString& folder) {
  // An empty choice stays empty; a slash added to it would turn a cancelled dialog into the root
  // folder.
  if (folder.isEmpty() || folder.endsWith('/')) return folder;
  return folder + '/';
}

QString SelectFolder(QWidget* owner) {
  QString folder = Hook() ? Hook()()
                          : QFileDialog::getExistingDirectory(
                                owner, QStringLiteral("データを保存するフォルダを選択して下さい"),
                                QDir::homePath(), QFileDialog::ShowDirsOnly);
  return FolderEditText(folder);
}

void SetFolderHook(TFolderHook hook) { Hook() = std::move(hook); }

}  // namespace pelmar
