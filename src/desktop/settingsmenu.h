// The dialogs of the main window's "設定(&S)" and "ヘルプ(&H)" menus, by the
// component name of their menu item.
//
//   MakeSettingsDialog(parent, menuName, dataDir, mail, homePage): the
//     dialog, reading its file in the data directory (the header dialog
//     edits the rules of `mail`, the user dialog takes its password rules);
//     none for an unknown name, or for the header dialog without an engine.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

namespace pelmar {

class TMail;

std::unique_ptr<QDialog> MakeSettingsDialog(QWidget* parent, const QString& menuName,
                                            const std::string& dataDir, TMail* mail,
                                            const QString& homePage);

}  // namespace pelmar
