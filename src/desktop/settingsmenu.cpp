// The settings dialogs of the main window.
#include "desktop/settingsmenu.h"

#include "app/engine.h"
#include "dialogs/aboutdlg.h"
#include "dialogs/aliasesconfigdlg.h"
#include "dialogs/automuaconfigdlg.h"
#include "dialogs/dnsconfigdlg.h"
#include "dialogs/headerconfigdlg.h"
#include "dialogs/hostsconfigdlg.h"
#include "dialogs/mailconfigdlg.h"
#include "dialogs/userconfigdlg.h"
#include "mail/mail.h"

namespace pelmar {

// Turns the component name of a menu item into a new dialog that the caller owns, comparing the
// name with one entry after another until one matches. File names are appended to dataDir as they
// are, so it must end with a separator: "/data/" gives "/data/mail.conf", while "/data" would give
// "/datamail.conf". The header dialog works on the engine's own object and so needs mail; without
// it the name falls through to the null result, which callers have to check for.
std::unique_ptr<QDialog> MakeSettingsDialog(QWidget* parent, const QString& menuName,
                                            const std::string& dataDir, TMail* mail,
                                            const QString& homePage) {
  if (menuName == "MenuMailConfig")
    return std::make_unique<TMailConfigDlg>(parent, dataDir, dataDir + "mail.conf");
  // Without an engine, options built from the data directory take the place of the engine's, so
  // this dialog opens in both cases.
  if (menuName == "MenuUserConfig")
    return std::make_unique<TUserConfigDlg>(parent, dataDir + "user.conf",
                                            mail ? mail->Option() : TMailOption(dataDir));
  if (menuName == "MenuAliasesConfig")
    return std::make_unique<TAliasesConfigDlg>(parent, dataDir + "aliases.conf");
  if (menuName == "MenuAutoMuaConfig") return std::make_unique<TAutoMuaConfigDlg>(parent, dataDir);
  if (menuName == "MenuHeaderConfig" && mail)
    return std::make_unique<THeaderConfigDlg>(parent, *mail);
  if (menuName == "MenuHostsConfig")
    return std::make_unique<THostsConfigDlg>(parent, dataDir + "hosts.conf");
  if (menuName == "MenuDnsConfig") return std::make_unique<TDnsConfigDlg>(parent, dataDir);
  if (menuName == "MenuAbout")
    return std::make_unique<TAboutDlg>(parent, QString::fromLatin1(kVersion), homePage);
  return nullptr;
}

}  // namespace pelmar
