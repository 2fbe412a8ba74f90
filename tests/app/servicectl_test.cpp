// The service entry on systemd: what `systemctl show` means, the unit file,
// and the commands of each dialog operation.
#include "app/servicectl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/fakesystemctl.h"
#include "foundation/tempdir.h"

namespace pelmar {
namespace {

using test::TFakeSystemctl;
using testing::ReadAll;
using testing::TTempDir;

// One answer of `systemctl show` and what Query must make of it. The last two fields are compared
// only for an installed service.
struct TShowCase {
  const char* show;
  bool installed;
  // As the rows have it: 1 for inactive and failed, 2 for activating, 3 for deactivating, 4 for
  // active.
  int state;
  // As the rows have it: 2 for enabled and enabled-runtime, 3 for disabled, 4 for masked, and -1
  // for a value outside these, such as "bad".
  int startType;
};

// None of these answers has an ExecStart line, and still the loaded and masked units count as
// installed.
TEST(ServiceControl, QueryReadsShowProperties) {
  const TShowCase cases[] = {
      {"LoadState=not-found\nActiveState=inactive\nUnitFileState=\n", false, 0, -1},
      {"LoadState=loaded\nActiveState=inactive\nUnitFileState=disabled\n", true, 1, 3},
      {"LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n", true, 4, 2},
      {"LoadState=loaded\nActiveState=activating\nUnitFileState=enabled-runtime\n", true, 2, 2},
      {"LoadState=loaded\nActiveState=deactivating\nUnitFileState=disabled\n", true, 3, 3},
      {"LoadState=loaded\nActiveState=failed\nUnitFileState=bad\n", true, 1, -1},
      {"LoadState=masked\nActiveState=inactive\nUnitFileState=masked\n", true, 1, 4},
  };
  for (const auto& c : cases) {
    // The function that Runner returns holds a pointer to this object, so it has to outlive the
    // control that uses it.
    TFakeSystemctl systemctl;
    systemctl.Show = c.show;
    TServiceState state = TServiceControl("/p/pelmar", "/d/", systemctl.Runner(), "/u/").Query();
    EXPECT_EQ(state.Installed, c.installed) << c.show;
    if (!c.installed) continue;
    EXPECT_EQ(state.State, c.state) << c.show;
    EXPECT_EQ(state.StartType, c.startType) << c.show;
  }
}

// A loaded and active unit isn't enough: its command has to fit this control. The first row runs
// with /var/lib/pelmar and is refused. The second says "/d" where the control was given "/d/", so
// the closing slash must not matter. Without a command there is nothing to contradict, and the
// unit counts as installed.
TEST(ServiceControl, AUnitOnAnotherDataDirectoryIsNotThisWindowsService) {
  const std::string loaded = "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n";
  const struct {
    const char* execStart;
    bool installed;
  } cases[] = {
      {"ExecStart={ path=/usr/bin/pelmar ; argv[]=/usr/bin/pelmar --service --data-dir "
       "/var/lib/pelmar ; ignore_errors=no ; pid=0 ; code=(null) ; status=0/0 }",
       false},
      {"ExecStart={ path=/p/pelmar ; argv[]=/p/pelmar --service --data-dir /d ; "
       "ignore_errors=no }",
       true},
      {"ExecStart=", true},  // masked: no command to tell by
  };
  for (const auto& c : cases) {
    TFakeSystemctl systemctl;
    systemctl.Show = loaded + c.execStart + "\n";
    EXPECT_EQ(TServiceControl("/p/pelmar", "/d/", systemctl.Runner(), "/u/").Query().Installed,
              c.installed)
        << c.execStart;
  }
}

TEST(ServiceControl, WithoutSystemctlTheServiceIsNotInstalled) {
  TServiceControl control("/p/pelmar", "/d/", [](const std::vector<std::string>&) {
    return TCommandResult{};  // could not be run
  });
  EXPECT_FALSE(control.Query().Installed);
  // The real runner must report a program that doesn't exist through a Status other than 0, and
  // not by throwing.
  EXPECT_FALSE(RunCommand({"/nonexistent/systemctl"}).Status == 0);
}

TEST(ServiceControl, RunCommandCapturesOutputAndStatus) {
  TCommandResult result = RunCommand({"sh", "-c", "echo LoadState=loaded; exit 3"});
  // This is the exit code itself, not the raw status of wait, which would be 3 * 256 = 768.
  EXPECT_EQ(result.Status, 3);
  EXPECT_EQ(result.Output, "LoadState=loaded\n");
}

TEST(ServiceControl, InstallWritesQuotedUnitAndReloads) {
  TTempDir units;
  TFakeSystemctl systemctl;
  // The blank, the quotes and the percent sign each need their own treatment in a unit file:
  // quotes around the whole path, \" for a quote, and %% for a percent sign, which systemd would
  // otherwise read as the start of a specifier.
  TServiceControl control("/opt/my pelmar/pelmar", "/srv/mail \"x\" 100%/", systemctl.Runner(),
                          units.Path(), "alice");
  ASSERT_TRUE(control.Install());
  std::string unit = ReadAll(units / "pelmar.service");
  // The text of the installed unit, run by the account of the window.
  EXPECT_EQ(unit, ServiceUnitText({"/opt/my pelmar/pelmar", "/srv/mail \"x\" 100%/", "alice"}));
  // The comparison above would also hold if ServiceUnitText itself were wrong, so the important
  // lines are spelled out.
  EXPECT_NE(unit.find("User=alice\n"), std::string::npos);
  EXPECT_NE(unit.find("Description=Pelmar Service\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"/opt/my pelmar/pelmar\" --service --data-dir "
                      "\"/srv/mail \\\"x\\\" 100%%/\"\n"),
            std::string::npos)
      << unit;
  struct stat info {};
  ASSERT_EQ(::stat((units / "pelmar.service").c_str(), &info), 0);
  // The mask drops the file type bits of st_mode. Everyone may read the unit, but only its owner
  // may write it.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // The reload is the only command: installing neither enables nor starts the service.
  EXPECT_EQ(systemctl.Commands, std::vector<std::string>{"systemctl daemon-reload"});
}

TEST(ServiceControl, InstallRefusesAPathWithALineBreak) {
  TTempDir units;
  TFakeSystemctl systemctl;
  // The line break would end the ExecStart line and turn the rest of the path into a directive of
  // its own. Install has to notice this before it writes the file or runs a command.
  TServiceControl control("/p/pelmar", "/d\nExecStartPre=/bin/evil/", systemctl.Runner(),
                          units.Path());
  EXPECT_FALSE(control.Install());
  EXPECT_FALSE(std::filesystem::exists(units / "pelmar.service"));
  EXPECT_TRUE(systemctl.Commands.empty());
}

TEST(ServiceControl, AnAccountNameThatCantBeInAUnitIsRefused) {
  // An empty text is the refusal. A blank in the name is refused like a line break, while an empty
  // name is allowed and just leaves the User= line out.
  EXPECT_EQ(ServiceUnitText({"/p/pelmar", "/d/", "a\nExecStartPre=/bin/evil"}), "");
  EXPECT_EQ(ServiceUnitText({"/p/pelmar", "/d/", "a b"}), "");
  EXPECT_EQ(ServiceUnitText({"/p/pelmar", "/d/", ""}).find("User="), std::string::npos);
}

TEST(ServiceControl, OnlyTheServicesOwnAccountLosesItsIpcObjectsAtTheStop) {
  // The fourth field asks for the line; the call below leaves it out and gets none. The line
  // breaks in the search text make sure that a whole line is matched.
  EXPECT_NE(ServiceUnitText({"/p/pelmar", "/d/", "pelmar", true}).find("\nRemoveIPC=yes\n"),
            std::string::npos);
  // A person's account keeps those of their session.
  EXPECT_EQ(ServiceUnitText({"/p/pelmar", "/d/", "alice"}).find("RemoveIPC="), std::string::npos);
}

TEST(ServiceControl, UninstallStopsARunningServiceFirst) {
  TTempDir units;
  TFakeSystemctl systemctl;
  TServiceControl control("/p/pelmar", "/d/", systemctl.Runner(), units.Path());
  ASSERT_TRUE(control.Install());
  // Drops the reload recorded by Install, so that the list below holds only what Uninstall runs.
  systemctl.Commands.clear();
  systemctl.Show = "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n";
  EXPECT_TRUE(control.Uninstall());
  // The order counts. The stop and the disable come while systemd still knows the unit, and the
  // reload comes last, since systemd keeps a unit in memory until it is told to read the files
  // again.
  EXPECT_EQ(
      systemctl.Commands,
      (std::vector<std::string>{"systemctl stop pelmar.service", "systemctl disable pelmar.service",
                                "systemctl unmask pelmar.service", "systemctl daemon-reload"}));
  EXPECT_FALSE(std::filesystem::exists(units / "pelmar.service"));
}

TEST(ServiceControl, UninstallFailsAndKeepsTheUnitWhenTheStopFails) {
  TTempDir units;
  TFakeSystemctl systemctl;
  TServiceControl control("/p/pelmar", "/d/", systemctl.Runner(), units.Path());
  ASSERT_TRUE(control.Install());
  systemctl.Show = "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n";
  // The fake now answers each command with this verb with status 1.
  systemctl.Failing = {"stop"};
  EXPECT_FALSE(control.Uninstall());
  EXPECT_TRUE(std::filesystem::exists(units / "pelmar.service"));
}

TEST(ServiceControl, StartTypesMapOntoEnableDisableAndMask) {
  // A masked unit can't be enabled, so unmask goes first; for kDisabled the mask goes last. Type 1
  // is none of the three start types: its empty list means that SetStartType returns false and
  // runs nothing.
  const std::pair<int, std::vector<std::string>> cases[] = {
      {TServiceControl::kAutomatic,
       {"systemctl unmask pelmar.service", "systemctl enable pelmar.service"}},
      {TServiceControl::kOnDemand,
       {"systemctl unmask pelmar.service", "systemctl disable pelmar.service"}},
      {TServiceControl::kDisabled,
       {"systemctl disable pelmar.service", "systemctl mask pelmar.service"}},
      {1, {}},
  };
  for (const auto& [type, commands] : cases) {
    TFakeSystemctl systemctl;
    TServiceControl control("/p/pelmar", "/d/", systemctl.Runner(), "/u/");
    EXPECT_EQ(control.SetStartType(type), !commands.empty()) << type;
    EXPECT_EQ(systemctl.Commands, commands) << type;
  }
  TFakeSystemctl systemctl;
  TServiceControl control("/p/pelmar", "/d/", systemctl.Runner(), "/u/");
  EXPECT_TRUE(control.Start());
  EXPECT_TRUE(control.Stop());
  EXPECT_EQ(systemctl.Commands, (std::vector<std::string>{"systemctl start pelmar.service",
                                                          "systemctl stop pelmar.service"}));
}

}  // namespace
}  // namespace pelmar
