// Account files: reading every key form, the required keys, the canonical
// form written back owner-only, and saving a list without ever overwriting
// a file that was rejected.
#include "automua/automualist.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "foundation/tempdir.h"

namespace pelmar {
namespace {

using testing::ReadAll;
using testing::TTempDir;
using testing::WriteAll;

// The four keys an account can't do without. Rows below append lines to it to change one thing at
// a time. "Distnation" is how the key is spelled in the files, so it has to stay that way.
const char kRequired[] = "Server=pop.example\nUser=bob\nPass=secret\nDistnation=alice\n";

// One account file and what reading it must give. The fields after accepted are compared only for
// an accepted file, so the rejected rows leave them at their defaults.
struct TReadCase {
  const char* label;
  std::string text;
  // A refusal names the first missing key in the order Server, User, Pass, Distnation: a file with
  // only User and Pass is told about Server. A control character is reported with its line,
  // counted from 1 with comment lines included.
  const char* message;  // expected log text; "" none
  // Not the same as having a message: an account with Flg=0 is accepted and logs nothing.
  bool accepted;
  int interval = 0, port = 0, action = 0, keep = 0, flg = 0;
  const char* user = "";
  const char* pass = "";
};

// GoogleTest finds this function by the argument's type and prints the label in place of the bytes
// of the struct.
void PrintTo(const TReadCase& c, std::ostream* out) { *out << c.label; }

class ReadAccountFileTest : public ::testing::TestWithParam<TReadCase> {};

TEST_P(ReadAccountFileTest, Reads) {
  const TReadCase& c = GetParam();
  TTempDir dir;
  WriteAll(dir / "auto0003.conf", c.text);
  TAutoMuaList list;
  std::string message;
  TOneAutoMua* entry = ReadAccountFile(list, dir / "auto0003.conf", message);
  // Compared before the ASSERT below, so that a file refused by mistake still shows the reason.
  EXPECT_EQ(message, c.message);
  ASSERT_EQ(entry != nullptr, c.accepted);
  // A rejected file must not leave a half-filled entry in the list.
  EXPECT_EQ(list.Count(), c.accepted ? 1 : 0);
  if (!entry) return;
  EXPECT_EQ(entry->Interval, c.interval);
  EXPECT_EQ(entry->Port, c.port);
  EXPECT_EQ(entry->Action, c.action);
  EXPECT_EQ(entry->Keep, c.keep);
  EXPECT_EQ(entry->Flg, c.flg);
  EXPECT_EQ(entry->User, c.user);
  EXPECT_EQ(entry->Pass, c.pass);
  EXPECT_EQ(entry->LastFetch.load(), 0);
}

// The port is part of the text even where the file names none, as 110 is the default.
const char kStarted[] = "AUTO-MUA Started. [pop.example:110(bob)] auto0003.conf";

// The numbers in a row are interval, port, action, keep and flg. Keys match without regard to case
// and by their beginning, and the last one wins: PORT=995 and then Ports=1110 give 1110. In
// "Pass===c2VjcmV0" the first "=" ends the key, "==" marks base64, and the rest gives "secret".
// "Action=archive 5" leaves the action at 0 but still sets keep to 5, and a later "Action=keep"
// takes back an earlier sync.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAccountFileTest,
    ::testing::Values(
        TReadCase{"Defaults", kRequired, kStarted, true, 0, 110, 0, 0, 1, "bob", "secret"},
        TReadCase{"AllKeysCrLfAndComments",
                  "# account\r\n\r\nInterval=10\r\nServer=pop.example\r\nPort=1110\r\nUser=bob\r\n"
                  "Pass===c2VjcmV0\r\nDistnation=alice\r\nAction=sync\r\nFlg=1\r\n",
                  "AUTO-MUA Started. [pop.example:1110(bob)] auto0003.conf", true, 10, 1110, 1, 0,
                  1, "bob", "secret"},
        TReadCase{"CapitalKeyAndLongerKeyMatchByPrefix",
                  std::string(kRequired) + "PORT=995\nPorts=1110\nPassword=other\n",
                  "AUTO-MUA Started. [pop.example:1110(bob)] auto0003.conf", true, 0, 1110, 0, 0, 1,
                  "bob", "other"},
        TReadCase{"FlushWithKeepMinutes", std::string(kRequired) + "Action=flush 30\n", kStarted,
                  true, 0, 110, 2, 30, 1, "bob", "secret"},
        TReadCase{"KeepAlone", std::string(kRequired) + "Action=sync\nAction=keep\n", kStarted,
                  true, 0, 110, 0, 0, 1, "bob", "secret"},
        TReadCase{"UnknownActionLeavesKeep", std::string(kRequired) + "Action=archive 5\n",
                  kStarted, true, 0, 110, 0, 5, 1, "bob", "secret"},
        TReadCase{"UnquotedTwoWordsGiveTheFirst",
                  "Server=pop.example\nUser=bob smith\nPass=\"two words\"\nDistnation=alice\n",
                  kStarted, true, 0, 110, 0, 0, 1, "bob", "two words"},
        TReadCase{"EmptyBase64Password", "Server=pop.example\nUser=bob\nPass===\nDistnation=a\n",
                  kStarted, true, 0, 110, 0, 0, 1, "bob", ""},
        TReadCase{"DisabledLogsNothing", std::string(kRequired) + "Flg=0\n", "", true, 0, 110, 0, 0,
                  0, "bob", "secret"},
        TReadCase{"NoServer", "User=bob\nPass=x\n",
                  "AUTO-MUA Syntax Error (Server= is a must.) [auto0003.conf]", false},
        TReadCase{"ValuelessServerIsMissing", "Server=\nUser=bob\nPass=x\nDistnation=a\n",
                  "AUTO-MUA Syntax Error (Server= is a must.) [auto0003.conf]", false},
        TReadCase{"NoUser", "Server=s\nPass=x\nDistnation=a\n",
                  "AUTO-MUA Syntax Error (User= is a must.) [auto0003.conf]", false},
        TReadCase{"NoPass", "Server=s\nUser=bob\n",
                  "AUTO-MUA Syntax Error (Pass= is a must.) [auto0003.conf]", false},
        TReadCase{"NoDistnation", "Server=s\nUser=bob\nPass=x\n",
                  "AUTO-MUA Syntax Error (Distnation= is a must.) [auto0003.conf]", false},
        TReadCase{"ControlByteInAValue",
                  "Server=pop.example\r\nUser=bob\x1b\r\nPass=x\r\nDistnation=a\r\n",
                  "AUTO-MUA ERROR Control Character [auto0003.conf:2]", false},
        TReadCase{"NulInThePassword",
                  "Server=pop.example\r\nUser=bob\r\nPass=ab" + std::string(1, '\0') +
                      "cd\r\nDistnation=a\r\n",
                  "AUTO-MUA ERROR Control Character [auto0003.conf:3]", false},
        TReadCase{"NulInsideTheBase64Password",  // "a", NUL, "b"
                  "# \x83\x41\x83\x4a\x83\x45\x83\x93\x83\x67\r\nServer=pop.example\r\n"
                  "User=bob\r\nPass===YQBi\r\nDistnation=a\r\n",
                  "AUTO-MUA ERROR Control Character [auto0003.conf:4]", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(WriteAccountFile, CanonicalFormOwnerOnlyAndReadBack) {
  TTempDir dir;
  TAutoMuaList list;
  // Fills index 0, so that the write below really has to pick the account by its index.
  list.Add();
  TOneAutoMua& a = list.Add();
  a.Interval = 10;
  a.Server = "pop.example";
  a.Port = 1110;
  a.User = "bob";
  a.Pass = "p@ss word";
  a.Distnation = "alice";
  a.Keep = 60;
  const std::string path = dir / "auto0001.conf";
  ASSERT_TRUE(WriteAccountFile(list, 1, path));
  // Every key is written, in this order and with CRLF, whatever was left at its default. The
  // password goes out as "==" and base64, so its blank can't cut it short as it would in an
  // unquoted value.
  EXPECT_EQ(ReadAll(path),
            "Interval=10\r\nServer=pop.example\r\nPort=1110\r\nUser=bob\r\n"
            "Pass===cEBzcyB3b3Jk\r\nDistnation=alice\r\nAction=keep 60\r\nFlg=1\r\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Base64 hides nothing, so only the owner may read the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Keep is still 60 here, yet the flush line is expected without the minutes.
  a.Action = TOneAutoMua::kFlush;
  a.Flg = 0;
  ASSERT_TRUE(WriteAccountFile(list, 1, path));
  EXPECT_NE(ReadAll(path).find("Action=flush\r\nFlg=0\r\n"), std::string::npos);
  TAutoMuaList back;
  std::string message;
  TOneAutoMua* read = ReadAccountFile(back, path, message);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Pass, "p@ss word");
  EXPECT_EQ(read->Action, TOneAutoMua::kFlush);
  // The list has the indexes 0 and 1, so 2 names no account and the write must fail.
  EXPECT_FALSE(WriteAccountFile(list, 2, path));
}

// The start writes every account back: what it read must come back the
// same, and a file it could not read whole is left as it is.
TEST(TAutoMuaList, WriteBackLosesNothing) {
  TTempDir dir;
  // The NUL is added as a string of length 1, because a literal turned into a std::string would
  // end at it.
  const std::string refused = "Server=pop.example\r\nUser=bob\r\nPass=ab" + std::string(1, '\0') +
                              "cd\r\nDistnation=alice\r\n";
  WriteAll(dir / "auto0000.conf", refused);
  // The values are quoted because an unquoted one ends at its first blank. The user holds bytes
  // beyond ASCII, which have to come back unchanged.
  WriteAll(dir / "auto0001.conf",
           "Server=\"pop example\"\r\nUser=\"\x89\xd4\x8e\x71 \x91\xbe\x98\x59\"\r\n"
           "Pass=\"two words\"\r\nDistnation=\"alice\"\r\n");
  TAutoMuaList list;
  std::vector<std::pair<int, std::string>> messages;
  list.Load(dir.Path(), messages);
  ASSERT_EQ(list.Count(), 1);
  // The only account has index 0 but came from auto0001.conf. Writing it by its index would
  // overwrite the refused auto0000.conf.
  ASSERT_TRUE(list.WriteBack(dir.Path()));
  EXPECT_EQ(ReadAll(dir / "auto0000.conf"), refused);
  // A second list is loaded, so that the values compared come from the written file and not from
  // memory.
  TAutoMuaList again;
  again.Load(dir.Path(), messages);
  ASSERT_EQ(again.Count(), 1);
  EXPECT_EQ(again.At(0)->Server, "pop example");
  EXPECT_EQ(again.At(0)->User, "\x89\xd4\x8e\x71 \x91\xbe\x98\x59");
  EXPECT_EQ(again.At(0)->Pass, "two words");
}

TEST(TAutoMuaList, LoadWritesBackToTheSameFilesAndKeepsRejectedOnes) {
  TTempDir dir;
  WriteAll(dir / "auto0000.conf", kRequired);
  WriteAll(dir / "auto0001.conf", "User=broken\n");
  WriteAll(dir / "auto0002.conf", std::string(kRequired) + "Flg=0\n");
  WriteAll(dir / "auto9999.conf", kRequired);  // beyond the numbers in use
  // Two digits don't make an account file name, so this one isn't loaded.
  WriteAll(dir / "auto12.conf", kRequired);
  TAutoMuaList list;
  std::vector<std::pair<int, std::string>> messages;
  list.Load(dir.Path(), messages);
  ASSERT_EQ(list.Count(), 2);
  // Three files were read but only two gave a message, as the disabled account logs nothing. The
  // number with it is 2 for the started account and 1 for the refused one.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].first, 2);
  EXPECT_EQ(messages[1].first, 1);
  EXPECT_EQ(messages[1].second, "AUTO-MUA Syntax Error (Server= is a must.) [auto0001.conf]");

  // Each account goes back to the file it came from: index 1 to auto0002.conf, past the refused
  // auto0001.conf.
  ASSERT_TRUE(list.WriteBack(dir.Path()));
  EXPECT_NE(ReadAll(dir / "auto0000.conf").find("Pass===c2VjcmV0\r\n"), std::string::npos);
  EXPECT_EQ(ReadAll(dir / "auto0001.conf"), "User=broken\n");
  EXPECT_NE(ReadAll(dir / "auto0002.conf").find("Flg=0"), std::string::npos);

  // The dialog's OK after adding one account and deleting the first: the
  // rejected file keeps its number, the others fill the free numbers.
  TOneAutoMua& added = list.Add();
  added.Server = "new.example";
  added.User = "carol";
  added.Distnation = "alice";
  // This leaves the disabled account and the new one. Save numbers them from 0 and steps over the
  // refused 1, so they land in auto0000.conf and auto0002.conf.
  ASSERT_TRUE(list.Delete(0));
  ASSERT_TRUE(list.Save(dir.Path()));
  EXPECT_NE(ReadAll(dir / "auto0000.conf").find("Flg=0"), std::string::npos);
  EXPECT_EQ(ReadAll(dir / "auto0001.conf"), "User=broken\n");
  EXPECT_NE(ReadAll(dir / "auto0002.conf").find("User=carol"), std::string::npos);

  // Takes out carol. The one account left needs only auto0000.conf, so Save also has to remove
  // auto0002.conf, which no account uses now, while the refused file stays.
  ASSERT_TRUE(list.Delete(1));
  ASSERT_TRUE(list.Save(dir.Path()));
  EXPECT_TRUE(std::filesystem::exists(dir / "auto0000.conf"));
  EXPECT_EQ(ReadAll(dir / "auto0001.conf"), "User=broken\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "auto0002.conf"));
}

}  // namespace
}  // namespace pelmar
