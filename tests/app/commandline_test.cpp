// The command line and the default data directory.
#include "app/commandline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/datadir.h"
#include "foundation/tempdir.h"

namespace pelmar {
namespace {

using TMode = TCommandLine::TMode;

// Each row is parsed and compared field by field. The rows cover both spellings of an option with
// a value, options placed before and after the verb, and runs without any verb. Words must come
// out without the options and their values.
TEST(CommandLine, OptionsAndVerbs) {
  struct TCase {
    std::vector<std::string> args;
    TMode mode;
    std::string dataDir;
    std::vector<std::string> words;
    // Follow and Dns have no column here; the loop works them out from words.
    bool service, stdinFlag;
  };
  // A lone "--" ends the options, so "-odd" after it stays a word, and the "--" itself is dropped.
  // --help wins over the verb: {"check", "--help"} gives kHelp and still keeps "check" in Words.
  const TCase cases[] = {
      {{}, TMode::kRun, "", {}, false, false},
      {{"--service", "--data-dir", "/srv/m"}, TMode::kRun, "/srv/m", {}, true, false},
      {{"--data-dir=/srv/m"}, TMode::kRun, "/srv/m", {}, false, false},
      {{"user", "add", "bob", "--stdin"}, TMode::kAdmin, "", {"user", "add", "bob"}, false, true},
      {{"--data-dir", "d", "alias", "add", "x", "--", "-odd"},
       TMode::kAdmin,
       "d",
       {"alias", "add", "x", "-odd"},
       false,
       false},
      {{"check", "--help"}, TMode::kHelp, "", {"check"}, false, false},
      {{"-V"}, TMode::kVersion, "", {}, false, false},
      {{"log", "dns", "-f"}, TMode::kAdmin, "", {"log", "dns"}, false, false},
      {{"check", "--dns", "192.0.2.7"}, TMode::kAdmin, "", {"check", "192.0.2.7"}, false, false},
  };
  for (const TCase& c : cases) {
    TCommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.Error, "") << c.args.size();
    EXPECT_EQ(line.Mode, c.mode);
    EXPECT_EQ(line.DataDir, c.dataDir);
    EXPECT_EQ(line.Words, c.words);
    EXPECT_EQ(line.Service, c.service);
    EXPECT_EQ(line.Stdin, c.stdinFlag);
    // In this table a log or check row has its flag exactly when it has more than one word, so
    // {"check", "--help"} expects false. A new row such as {"log", "dns"} without -f would fail
    // here.
    EXPECT_EQ(line.Follow, c.words.size() > 1 && c.words[0] == "log");
    EXPECT_EQ(line.Dns, c.words.size() > 1 && c.words[0] == "check");
  }
}

// Only Error is compared. A missing directory is the same mistake whether the argument list ends
// after --data-dir or the text after "=" is empty. A flag that belongs to one command is refused
// without a command as well as with another one, and --follow is reported under its short name.
TEST(CommandLine, MistakesGiveOneLine) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--data-dir"}, "option '--data-dir' needs a directory"},
      {{"--data-dir="}, "option '--data-dir' needs a directory"},
      {{"-x"}, "unknown option '-x'"},
      {{"mailbox"}, "unknown command 'mailbox'"},
      {{"--service", "queue", "list"}, "--service runs the servers; it takes no command"},
      {{"--stdin"}, "--stdin is for the commands that ask for a password"},
      {{"-f"}, "-f is for the log command"},
      {{"queue", "list", "--follow"}, "-f is for the log command"},
      {{"--dns"}, "--dns is for the check command"},
      {{"log", "--dns"}, "--dns is for the check command"},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(ParseCommandLine(args).Error, error);
}

TEST(DataDir, PortableSystemAndUserDirectories) {
  testing::TTempDir build;
  const std::string bin = build.Path() + "bin/";
  // The directory has to be there, because the place below names it a second time as "bin/../bin".
  std::filesystem::create_directories(bin);
  struct TCase {
    std::string programDir;
    bool service, system;
    std::string xdg, home, expected;
  };
  // The expected results end in a slash, so the constant is brought to that form first.
  const std::string system = WithSlash(kSystemDataDir);
  // Outside bin the program's own directory wins, whatever the two flags say. Inside bin either
  // flag gives the system directory, even with xdg or home set. Without flags an absolute xdg is
  // used, a relative one is passed over for home, and with neither the system directory is the
  // last resort.
  const TCase cases[] = {
      {build.Path(), false, false, "", "/home/u", build.Path()},
      {build.Path(), true, true, "", "/home/u", build.Path()},
      {bin, true, false, "", "/home/u", system},
      {bin, false, true, "/x/data", "/root", system},
      {bin, false, false, "/x/data", "/home/u", "/x/data/pelmar/"},
      {bin, false, false, "relative", "/home/u", "/home/u/.local/share/pelmar/"},
      {bin, false, false, "", "/home/u/", "/home/u/.local/share/pelmar/"},
      {bin, false, false, "", "", system},
  };
  for (const TCase& c : cases) {
    // The second field is bin spelled another way, so the bin rows get their answers only if
    // directories are compared and not their text.
    TDataDirPlace place{c.programDir, build.Path() + "bin/../bin", c.service, c.system, c.xdg,
                        c.home};
    EXPECT_EQ(DefaultDataDir(place), c.expected) << c.programDir << " " << c.xdg << " " << c.home;
  }
}

// A directory the engine can't keep its data in is named with the reason;
// one that is missing is made with its parents.
TEST(DataDir, AMissingDirectoryIsMadeAndAnUnusableOneIsNamed) {
  testing::TTempDir scratch;
  const std::string made = scratch.Path() + "a/b/data/";
  // An empty text means that the directory can be used.
  EXPECT_EQ(DataDirProblem(made), "");
  EXPECT_TRUE(std::filesystem::is_directory(made));

  const std::string file = scratch.Path() + "file";
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // checks.
  std::ofstream(file) << "x";
  EXPECT_EQ(DataDirProblem(file + "/data/"),
            "the data directory " + file + "/data/ can't be made: Not a directory");
  EXPECT_EQ(DataDirProblem(file), "the data directory " + file + " can't be made: Not a directory");
  if (::geteuid() != 0) {  // root writes anywhere
    const std::string locked = scratch.Path() + "locked/";
    std::filesystem::create_directories(locked);
    // Reading and entering stay allowed and only writing is taken away, so the reason must be
    // "can't be written" and not "can't be made".
    std::filesystem::permissions(
        locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_EQ(DataDirProblem(locked),
              "the data directory " + locked + " can't be written: Permission denied");
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  }
}

}  // namespace
}  // namespace pelmar
