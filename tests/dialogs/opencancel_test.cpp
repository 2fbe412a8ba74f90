// Every file-based settings dialog opened in an empty data directory and
// closed with キャンセル leaves the directory empty.
#include <QPushButton>
#include <filesystem>
#include <functional>
#include <memory>

#include "dialogs/aliasesconfigdlg.h"
#include "dialogs/automuaconfigdlg.h"
#include "dialogs/dialogtest.h"
#include "dialogs/dnsconfigdlg.h"
#include "dialogs/hostsconfigdlg.h"
#include "dialogs/mailconfigdlg.h"
#include "dialogs/userconfigdlg.h"

namespace pelmar::test {
namespace {

using TOpen = std::function<std::unique_ptr<TSettingsDialog>(const std::string& dataDir)>;

// Opening alone must not create a folder, a log or a settings file.
TEST(OpenCancelTest, WithoutFilesNothingIsCreated) {
  // The name only marks failures; the function builds the dialog. A new file-based dialog is
  // covered once it has an entry here. The directory passed in ends in a slash, as file names are
  // appended to it directly.
  const std::pair<const char*, TOpen> dialogs[] = {
      {"mail",
       [](const std::string& d) {
         return std::make_unique<TMailConfigDlg>(nullptr, d, d + "mail.conf");
       }},
      {"user",
       [](const std::string& d) {
         return std::make_unique<TUserConfigDlg>(nullptr, d + "user.conf", TMailOption(d));
       }},
      {"aliases",
       [](const std::string& d) {
         return std::make_unique<TAliasesConfigDlg>(nullptr, d + "aliases.conf");
       }},
      {"hosts",
       [](const std::string& d) {
         return std::make_unique<THostsConfigDlg>(nullptr, d + "hosts.conf");
       }},
      {"dns", [](const std::string& d) { return std::make_unique<TDnsConfigDlg>(nullptr, d); }},
      {"automua",
       [](const std::string& d) { return std::make_unique<TAutoMuaConfigDlg>(nullptr, d); }},
  };
  TMessages messages;
  for (const auto& [name, open] : dialogs) {
    // Each dialog gets a new directory, so a file left behind points to the dialog that made it.
    // `dlg` is declared later and is therefore destroyed before the directory.
    testing::TTempDir dir;
    auto dlg = open(dir.Path());
    dlg->ButtonCancel->click();
    EXPECT_EQ(dlg->result(), QDialog::Rejected) << name;
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << name;
  }
  // Checked once after the loop, as the messages of all the dialogs collect here.
  EXPECT_TRUE(messages.shown.empty());
}

}  // namespace
}  // namespace pelmar::test
