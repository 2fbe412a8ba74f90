// Loading "aliases.conf": continuation lines, member rules, dropped
// non-users, nested expansion and the limits.
#include "mail/aliases.h"

#include <gtest/gtest.h>

#include <set>

#include "foundation/lifetime.h"
#include "mail/enginetest.h"

namespace pelmar {
namespace {

using test::Sjis;

// Loads alias files written into a temporary directory and checks the members, the return value
// and the log lines that result. Load writes the text, puts a new TAliases into aliases_ with a
// predicate in place of a real user list, and returns what ReadAliasesConf gave. Members and
// FindAlias then look at the loaded table, and Logged at the lines kept by screen_. Load has to
// come first, as aliases_ is null until then. A later Load replaces the table but not the earlier
// log lines, so a test that counts lines clears screen_ beforehand.
class AliasesTest : public ::testing::Test {
 protected:
  AliasesTest() : log_(&life_, &screen_, 100000), channel_(&log_, dir_ / "mail", 2, 0) {}

  // Loads `text` with the given users as the only mailboxes (any address
  // with '@' counts as outside the domains, so it has the queue).
  bool Load(const std::string& text, std::set<std::string> users = {"ALICE", "BOB", "CAROL"}) {
    pelmar::testing::WriteAll(dir_ / "aliases.conf", text);
    // `users` is captured by copy, so the predicate stays valid after Load has returned. It
    // compares in upper case, so a test must give its users in upper case.
    aliases_ = std::make_unique<TAliases>(&life_, &channel_, [users](const std::string& member) {
      if (member.find('@') != std::string::npos) return true;
      std::string upper = member;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return users.count(upper) > 0;
    });
    return aliases_->ReadAliasesConf(0, dir_ / "aliases.conf");
  }
  std::vector<std::string> Members(const std::string& name) {
    const TOneAliases* alias = aliases_->FindAlias(name);
    return alias ? alias->Members() : std::vector<std::string>{"<none>"};
  }
  bool Logged(const std::string& text) { return screen_.Has(text); }

  // The order of these fields matters: log_ takes pointers to life_ and screen_, channel_ takes
  // log_, and aliases_ takes life_ and channel_. Destruction runs in reverse, so aliases_ goes
  // before the objects it was given.
  pelmar::testing::TTempDir dir_;
  TLifetime life_;
  test::TLinesScreen screen_;
  TLog log_;
  TOneLog channel_;
  std::unique_ptr<TAliases> aliases_;
};

// Users come back in upper case. The file and program members hold no '@' and are not among the
// users, so they are kept although the predicate would return false for them.
TEST_F(AliasesTest, EntriesAndMembers) {
  struct Case {
    const char* label;
    const char* file;
    const char* name;
    std::vector<std::string> members;
  } cases[] = {
      {"continuation by TAB and blank",
       "staff: alice,\n\tbob\n carol\n",
       "staff",
       {"ALICE", "BOB", "CAROL"}},
      {"continuation without a trailing comma", "staff: alice\n\tbob\n", "staff", {"ALICE", "BOB"}},
      {"comment between entry lines", "staff: alice,\n# note\n\tbob\n", "STAFF", {"ALICE", "BOB"}},
      {"members in lower case, found ignoring case",
       "Staff:alice , Bob\n",
       "sTaFf",
       {"ALICE", "BOB"}},
      {"member cut at its first blank", "staff: alice junk,bob\n", "staff", {"ALICE", "BOB"}},
      {"duplicates ignored", "staff: alice,ALICE,alice\n", "staff", {"ALICE"}},
      {"two entries of one name collect both",
       "staff: alice\nstaff: bob\n",
       "staff",
       {"ALICE", "BOB"}},
      {"addresses, files and programs kept as written",
       "list: Ext@Other.example,/var/Mail/List,|/bin/Prog arg\n",
       "list",
       {"Ext@Other.example", "/var/Mail/List", "|/bin/Prog"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(Load(c.file));
    EXPECT_EQ(Members(c.name), c.members);
  }
}

TEST_F(AliasesTest, MemberThatIsNoUserIsDroppedWithItsLogLine) {
  // A dropped member does not fail the load, and the log gives its name in upper case though the
  // file has it in lower case.
  ASSERT_TRUE(Load("staff: alice,nobody,bob\n"));
  EXPECT_EQ(Members("staff"), (std::vector<std::string>{"ALICE", "BOB"}));
  EXPECT_TRUE(
      Logged(Sjis("ALIASES ERROR aliases.conf で指定された NOBODY は、ユーザではありません。"
                  "(NOBODYは無効です)")));
}

// An entry with a control byte on any of its lines is refused whole, with
// file and line; the entries around it load (CP932 comment, CR LF).
TEST_F(AliasesTest, EntryWithAControlByteIsRefusedWithItsLine) {
  const std::string file =
      "# \x83\x8a\x83\x58\x83\x67\r\n"
      "staff: alice\r\n"
      "archive: bob,/var/mail/a" +
      std::string(1, '\0') +
      "b\r\n"
      "\tcarol\r\n"
      "team: bob,\r\n"
      " carol\x1b\r\n"
      "last: carol\r\n";
  ASSERT_TRUE(Load(file));
  // The continuation line "\tcarol" belongs to the refused entry archive and must not end up in
  // staff, the entry before it.
  EXPECT_EQ(Members("staff"), (std::vector<std::string>{"ALICE"}));
  EXPECT_EQ(Members("archive"), (std::vector<std::string>{"<none>"}));
  EXPECT_EQ(Members("team"), (std::vector<std::string>{"<none>"}));
  EXPECT_EQ(Members("last"), (std::vector<std::string>{"CAROL"}));
  EXPECT_TRUE(Logged("ALIASES ERROR Control Character [" + dir_ / "aliases.conf" + ":3]"));
  EXPECT_TRUE(Logged("ALIASES ERROR Control Character [" + dir_ / "aliases.conf" + ":6]"));
}

TEST_F(AliasesTest, NestedAliasesAreExpandedAndCirclesEnd) {
  // ALICE and BOB are users and aliases at once; each names the other.
  ASSERT_TRUE(Load("alice: bob,carol\nbob: alice,x@remote.example\nteam: alice\n"));
  // BOB in ALICE stood for alias BOB and was replaced by its members.
  EXPECT_EQ(Members("team"), (std::vector<std::string>{"CAROL", "ALICE", "x@remote.example"}));
  // Only the content and the absence of duplicates are checked here, not the order: a set built
  // from the members is smaller than the list as soon as one occurs twice.
  for (const char* name : {"alice", "bob"}) {
    std::vector<std::string> members = Members(name);
    std::set<std::string> unique(members.begin(), members.end());
    EXPECT_EQ(unique.size(), members.size()) << name;
    EXPECT_TRUE(unique.count("CAROL") && unique.count("x@remote.example")) << name;
  }
}

TEST_F(AliasesTest, LoadErrorsStopTheLoadAndKeepWhatWasRead) {
  struct Case {
    const char* label;
    const char* file;
    const char* log;
  } cases[] = {
      {"entry without colon", "staff: alice\nbroken line\nlater: bob\n",
       "ALIASES ERROR Not found : [broken line]"},
      {"empty name", "staff: alice\n:bob\nlater: bob\n", "ALIASES ERROR Syntax error : []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, a line logged by the previous case could satisfy the check of this one.
    screen_.Clear();
    EXPECT_FALSE(Load(c.file));
    EXPECT_TRUE(Logged(c.log));
    EXPECT_EQ(Members("staff"), std::vector<std::string>{"ALICE"});
    EXPECT_EQ(aliases_->FindAlias("later"), nullptr);
  }
}

TEST_F(AliasesTest, The1001stAliasIsRefused) {
  std::string file;
  // The names run from a0 to a1000, so a999 is the thousandth and last to fit, and a1000 makes the
  // load return false.
  for (int i = 0; i < 1001; ++i) file += "a" + std::to_string(i) + ": alice\n";
  EXPECT_FALSE(Load(file));
  EXPECT_EQ(aliases_->Count(), 1000);
  EXPECT_NE(aliases_->FindAlias("a999"), nullptr);
  EXPECT_TRUE(Logged("ALIASES ERROR List(1000) Over Max=1000"));
}

TEST_F(AliasesTest, TooLongEntryEndsReadingButIsStillParsed) {
  // Three continuation lines of 30001 characters bring the entry to over 90000, so the limit on
  // the whole entry is met, not the one on a line. Unlike a syntax error, this leaves the load
  // returning true.
  std::string file = "staff: alice";
  std::string longLine = " " + std::string(30000, 'x');  // lines stay below the line limit
  file += "\n" + longLine + "\n" + longLine + "\n" + longLine + "\nlater: bob\n";
  EXPECT_TRUE(Load(file));
  EXPECT_TRUE(Logged("ALIASES ERROR Too long ["));
  EXPECT_EQ(Members("staff"), std::vector<std::string>{"ALICE"});  // xxx... is no user
  EXPECT_EQ(aliases_->FindAlias("later"), nullptr);
}

TEST_F(AliasesTest, FullAliasRefusesMoreMembers) {
  TOneAliases alias("A");
  for (int i = 0; i < TOneAliases::kMaxMembers; ++i)
    ASSERT_EQ(alias.AddMember("u" + std::to_string(i)), 1);
  // The result is 1 for a member added, -1 for a full alias and 0 for an empty name. The empty
  // name gives 0 even here, so it is not counted as an overflow.
  EXPECT_EQ(alias.AddMember("one-more"), -1);
  EXPECT_EQ(alias.AddMember(""), 0);
}

TEST_F(AliasesTest, StoppedEngineLoadsNamesWithoutMembers) {
  life_.Stop();
  ASSERT_TRUE(Load("staff: alice,bob\n"));
  EXPECT_TRUE(Members("staff").empty());
}

TEST_F(AliasesTest, ShowAliasesWritesOneLinePerAlias) {
  ASSERT_TRUE(Load("staff: alice,bob\nsolo: carol\n"));
  screen_.Clear();
  aliases_->ShowAliases(0);
  ASSERT_EQ(screen_.Lines().size(), 2u);
  // The search starts at the "] " that closes the head of the log line. Each member is followed by
  // a comma, the last one too.
  EXPECT_NE(screen_.Lines()[0].find("] STAFF: ALICE,BOB,"), std::string::npos)
      << screen_.Lines()[0];
  EXPECT_NE(screen_.Lines()[1].find("] SOLO: CAROL,"), std::string::npos) << screen_.Lines()[1];
}

}  // namespace
}  // namespace pelmar
