// The folder chooser of the settings dialogs.
//
//   SelectFolder(owner): the folder the user chose, in its own letter case
//     and ending in "/"; empty when the user cancelled.
//   FolderEditText(folder): what a "参照..." button puts into its edit:
//     the folder with one trailing "/"; empty for an empty choice.
//   SetFolderHook(hook): replaces the chooser (tests); an empty hook
//     restores it.
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace pelmar {

using TFolderHook = std::function<QString()>;

QString SelectFolder(QWidget* owner);
QString FolderEditText(const QString& folder);
void SetFolderHook(TFolderHook hook);

}  // namespace pelmar
