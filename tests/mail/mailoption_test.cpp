/*
 * Checks how mail.conf is read into a TMailOption, how it is written back, and how the password
 * policy judges a password. Most reader tests put a few lines into a temporary mail.conf, read
 * them over fresh defaults and compare the fields and the collected errors. The writer tests
 * compare the file's bytes, or read the file back and compare the options, so that reader and
 * writer are held to the same format. Tables of cases carry most of the rules, and each row starts
 * from options of its own, so no row depends on the one before it.
 */
#include "mail/mailoption.h"

#include <gtest/gtest.h>

#include "foundation/cp932.h"
#include "foundation/tempdir.h"

namespace pelmar {
namespace {

using testing::ReadAll;
using testing::TTempDir;
using testing::WriteAll;
using TList = std::vector<std::string>;

// Options read from a "mail.conf" with the given lines over the defaults.
struct TRead {
  TMailOption options{"/data/"};
  std::vector<std::string> errors;
};

// Replaces the mail.conf of `dir` on each call, so one directory serves a whole table of cases.
// The options are built anew each time, which keeps a line of one case from reaching the next.
TRead Read(const TTempDir& dir, const std::string& content) {
  WriteAll(dir / "mail.conf", content);
  TRead r;
  EXPECT_TRUE(ReadMailConf(r.options, dir / "mail.conf", r.errors));
  return r;
}

TEST(TMailOption, Defaults) {
  TMailOption o("/data/");
  EXPECT_EQ(o.MailDir, "/data/mbox/");
  EXPECT_EQ(o.QueueDir, "/data/mqueue/");
  EXPECT_EQ(o.MailLogDir, "/data/log/");
  EXPECT_EQ(o.SmtpBindAddr, TList{"127.0.0.1"});
  EXPECT_TRUE(o.Pop3BindAddr.empty());
  EXPECT_EQ(o.AllowHosts, TList{"127.0.0.1"});
  EXPECT_EQ(o.DenyHosts, TList{"all"});
  EXPECT_EQ(o.Order, TOrder::AllowDeny);
  // ErrorFrom and NullFrom can be unset, which is not the same as empty or 0: an unset NullFrom
  // still takes the null sender, while NullFrom=0 refuses it.
  EXPECT_FALSE(o.ErrorFrom);
  EXPECT_FALSE(o.NullFrom);
  EXPECT_TRUE(o.TakesNullSender());  // delivery reports come with the null sender
  EXPECT_FALSE(o.TakesDomainlessSender());
  EXPECT_EQ(o.Received, "from $h ([$a]) by $s with $w id $i for <$t>; $d");
  // The data directory may be given with or without its closing slash; the folders below it come
  // out the same.
  EXPECT_EQ(TMailOption("/data").QueueDir, "/data/mqueue/");
}

// A missing file is no error: nothing is added to `errors`, and the options stay as the caller
// built them.
TEST(ReadMailConf, MissingFileKeepsTheDefaults) {
  TTempDir dir;
  TMailOption o("/data/");
  std::vector<std::string> errors;
  ReadMailConf(o, dir / "mail.conf", errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(o.SmtpPort, 25);
  EXPECT_EQ(o.SmtpBindAddr, TList{"127.0.0.1"});
}

// Each numeric key with a value it takes and one it ignores.
TEST(ReadMailConf, NumberRanges) {
  struct {
    const char* key;
    // A pointer to member lets one loop read whichever int option the row names.
    int TMailOption::*field;
    const char* taken;
    int takenValue;
    const char* ignored;  // null: every number is taken
  } cases[] = {
      {"Apop", &TMailOption::Apop, "2", 2, "3"},
      {"Apop", &TMailOption::Apop, "1", 1, "-1"},
      {"PopBeforeSmtp", &TMailOption::PopBeforeSmtp, "0", 0, "-5"},
      {"NullDomainFrom", &TMailOption::NullDomainFrom, "1", 1, "-1"},
      {"SmtpServerTimeOut", &TMailOption::SmtpServerTimeOut, "1", 1, "0"},
      {"SmtpClientTimeOut", &TMailOption::SmtpClientTimeOut, "60", 60, "-1"},
      {"Pop3ServerTimeOut", &TMailOption::Pop3ServerTimeOut, "9", 9, "0"},
      {"Pop3ClientTimeOut", &TMailOption::Pop3ClientTimeOut, "9", 9, "0"},
      {"AuthTimeOut", &TMailOption::AuthTimeOut, "0", 0, "-1"},
      {"Multiple", &TMailOption::Multiple, "1", 1, "0"},
      {"ConnectionsPerHost", &TMailOption::ConnectionsPerHost, "0", 0, "-1"},
      {"MxOnly", &TMailOption::MxOnly, "1", 1, "2"},
      {"SmtpResolve", &TMailOption::SmtpResolve, "1", 1, "-1"},
      {"Pop3Resolve", &TMailOption::Pop3Resolve, "1", 1, "5"},
      {"SmtpPort", &TMailOption::SmtpPort, "-25", -25, nullptr},
      {"Pop3Port", &TMailOption::Pop3Port, "1110", 1110, nullptr},
      {"LogLevel", &TMailOption::LogLevel, "9", 9, nullptr},
      {"LogType", &TMailOption::LogType, "5", 5, nullptr},
      {"QueueAge", &TMailOption::QueueAge, "-1", -1, nullptr},
      {"QueueTimeout", &TMailOption::QueueTimeout, "10", 10, nullptr},
      {"QueueAlways", &TMailOption::QueueAlways, "0", 0, nullptr},
      {"AutoMuaAlways", &TMailOption::AutoMuaAlways, "0", 0, nullptr},
      {"Chps", &TMailOption::Chps, "1", 1, nullptr},
      {"ChpsMax", &TMailOption::ChpsMax, "0", 0, nullptr},
      {"ChpsJoe", &TMailOption::ChpsJoe, "0", 0, nullptr},
      {"ChpsNum", &TMailOption::ChpsNum, "0", 0, nullptr},
      {"ChpsLarge", &TMailOption::ChpsLarge, "0", 0, nullptr},
      {"ChpsSmall", &TMailOption::ChpsSmall, "0", 0, nullptr},
      {"ChpsMark", &TMailOption::ChpsMark, "0", 0, nullptr},
      {"InsertCR", &TMailOption::InsertCR, "1", 1, nullptr},
      {"SmtpsPort", &TMailOption::SmtpsPort, "465", 465, "65536"},
      {"SubmissionPort", &TMailOption::SubmissionPort, "587", 587, "-1"},
      {"Pop3sPort", &TMailOption::Pop3sPort, "995", 995, "-995"},
      {"SmtpStartTls", &TMailOption::SmtpStartTls, "0", 0, "2"},
      {"Pop3Stls", &TMailOption::Pop3Stls, "0", 0, "-1"},
      {"Pop3TlsLogin", &TMailOption::Pop3TlsLogin, "1", 1, "2"},
  };
  TTempDir dir;
  for (const auto& c : cases) {
    // The value to be taken comes first and the one to be ignored second, in the same file. If the
    // second were applied it would overwrite the first: Apop=2 followed by Apop=3 has to leave 2,
    // which also differs from the default 0.
    std::string lines = std::string(c.key) + "=" + c.taken + "\r\n";
    if (c.ignored) lines += std::string(c.key) + "=" + c.ignored + "\r\n";
    TRead r = Read(dir, lines);
    EXPECT_EQ(r.options.*c.field, c.takenValue) << c.key;
    // An ignored number gives no entry in this list of texts. The overload that fills TConfProblem
    // does report it, with an empty Logged, as ProblemsOfLines shows.
    EXPECT_TRUE(r.errors.empty()) << c.key;
  }
}

// The null sender and the sender without a domain are two decisions; a
// NullFrom line keeps the meaning it has always had (it takes both).
TEST(ReadMailConf, NullFromAndNullDomainFrom) {
  // The rows come down to two rules. The null sender is taken unless NullFrom is 0; a sender
  // without a domain is taken if NullDomainFrom is 1 or NullFrom is set and not 0. Any NullFrom
  // above 0 counts as 1, as the row with 7 shows.
  struct {
    const char* lines;
    bool nullSender, domainless;
  } cases[] = {
      {"", true, false},
      {"NullDomainFrom=1\n", true, true},
      {"NullFrom=1\n", true, true},
      {"NullFrom=7\n", true, true},
      {"NullFrom=0\n", false, false},
      {"NullFrom=0\nNullDomainFrom=1\n", false, true},
      {"NullFrom=-1\n", true, false},  // ignored: as without the line
  };
  TTempDir dir;
  for (const auto& c : cases) {
    TRead r = Read(dir, c.lines);
    EXPECT_EQ(r.options.TakesNullSender(), c.nullSender) << c.lines;
    EXPECT_EQ(r.options.TakesDomainlessSender(), c.domainless) << c.lines;
  }
}

// QueueAge serves as the probe because it takes every number, negative ones included, so the
// result shows the conversion alone and no range check.
TEST(ReadMailConf, NumbersAreReadAsDecimal) {
  TTempDir dir;
  // Reading stops at the first character that is no digit: 12abc gives 12, 0x10 stops at the x and
  // gives 0, and abc has no digits and gives 0 as well. Quotes are removed first. A number too
  // large for an int becomes the nearest limit instead of wrapping round. The lowest int is
  // written as a subtraction because 2147483648 itself does not fit an int.
  struct {
    const char* value;
    int number;
  } cases[] = {
      {"42", 42},
      {"+7", 7},
      {"12abc", 12},
      {"abc", 0},
      {"0x10", 0},
      {"\"3\"", 3},
      {"99999999999999999999", 2147483647},
      {"-99999999999999999999", -2147483647 - 1},
  };
  for (const auto& c : cases) {
    TRead r = Read(dir, std::string("QueueAge=") + c.value + "\n");
    EXPECT_EQ(r.options.QueueAge, c.number) << c.value;
  }
  EXPECT_EQ(Read(dir, "Size=-100\n").options.Size, 0);  // a negative size means no limit
  EXPECT_EQ(Read(dir, "Size=1048576\n").options.Size, 1048576);
}

// Quotes decide how much of a value is read: with them the blanks belong to it, without them it
// ends at the first blank. Folders get a closing slash if they lack one.
TEST(ReadMailConf, TextsPathsAndTemplates) {
  TTempDir dir;
  TRead r = Read(dir,
                 "ServerName=mail.example.jp other\r\n"
                 "MailDir=\"/srv/mail boxes\"\r\n"
                 "QueueDir=/srv/queue/\r\n"
                 "MailLogDir=logs\r\n"
                 "Received=from $h by $s\r\n"
                 "SmtpGreetingMessage=\"$s ESMTP ready; $d\"\r\n"
                 "Pop3GreetingMessage=\"\"\r\n"
                 "ErrorFrom=postmaster@example.jp\r\n");
  EXPECT_TRUE(r.errors.empty());
  const TMailOption& o = r.options;
  EXPECT_EQ(o.ServerName, "mail.example.jp");
  EXPECT_EQ(o.MailDir, "/srv/mail boxes/");
  EXPECT_EQ(o.QueueDir, "/srv/queue/");
  // A relative folder stays relative at this stage. The data directory is put before it only in
  // the engine's options, as the engine tests expect.
  EXPECT_EQ(o.MailLogDir, "logs/");
  EXPECT_EQ(o.Received, "from");  // without quotes only the first word
  EXPECT_EQ(o.SmtpGreetingMessage, "$s ESMTP ready; $d");
  EXPECT_EQ(o.Pop3GreetingMessage, "$p (Version $v) ready");  // empty quotes: no value
  EXPECT_EQ(o.ErrorFrom, "postmaster@example.jp");
}

// Each row states all five lists, so a line that touched a list other than its own would show.
TEST(ReadMailConf, Lists) {
  TTempDir dir;
  struct {
    const char* lines;
    TList domain, smtpBind, pop3Bind, allow, deny;
  } cases[] = {
      {"Domain=a.jp b.jp c.jp\n",
       {"a.jp", "b.jp", "c.jp"},
       {"127.0.0.1"},
       {},
       {"127.0.0.1"},
       {"all"}},
      {"Domain=a.jp\nDomain=\n", {"a.jp"}, {"127.0.0.1"}, {}, {"127.0.0.1"}, {"all"}},
      {"SmtpBindAddr=\nPop3BindAddr=0.0.0.0\n", {}, {}, {"0.0.0.0"}, {"127.0.0.1"}, {"all"}},
      {"SmtpBindAddr=10.0.0.1 10.0.0.2\nPop3BindAddr=1.1.1.1\nPop3BindAddr\n",
       {},
       {"10.0.0.1", "10.0.0.2"},
       {},
       {"127.0.0.1"},
       {"all"}},
      {"AllowHosts=127.0.0.1 192.168.0.0/24\nDenyHosts=\n",
       {},
       {"127.0.0.1"},
       {},
       {"127.0.0.1", "192.168.0.0/24"},
       {}},
      {"AllowHosts=1.1.1.1\nAllowHosts=2.2.2.2\n", {}, {"127.0.0.1"}, {}, {"2.2.2.2"}, {"all"}},
      {"Domain=1 2 3 4 5 6 7 8 9 10 11 12\nSmtpBindAddr=1 2 3 4 5 6 7 8 9 10 11\n",
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
       {},
       {"127.0.0.1"},
       {"all"}},
  };
  for (const auto& c : cases) {
    TRead r = Read(dir, c.lines);
    EXPECT_EQ(r.options.Domain, c.domain) << c.lines;
    EXPECT_EQ(r.options.SmtpBindAddr, c.smtpBind) << c.lines;
    EXPECT_EQ(r.options.Pop3BindAddr, c.pop3Bind) << c.lines;
    EXPECT_EQ(r.options.AllowHosts, c.allow) << c.lines;
    EXPECT_EQ(r.options.DenyHosts, c.deny) << c.lines;
  }
}

// A value counts when it begins with the full name of a choice, in any case. Deny alone is too
// short for that, so the earlier line stays in force. AllowDeny is also the default, which is why
// its row sets DenyAllow first: the result then proves that the second line was read.
TEST(ReadMailConf, Order) {
  TTempDir dir;
  struct {
    const char* lines;
    TOrder order;
  } cases[] = {
      {"Order=denyallow\n", TOrder::DenyAllow},
      {"Order=DENYALLOWED\n", TOrder::DenyAllow},  // the beginning decides
      {"Order=DenyAllow\nOrder=Deny\n", TOrder::DenyAllow},
      {"Order=DenyAllow\nOrder=allowdeny\n", TOrder::AllowDeny},
      {"Order=\n", TOrder::AllowDeny},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(dir, c.lines).options.Order, c.order) << c.lines;
}

TEST(ReadMailConf, KeysIgnoreCaseAndMatchByTheirBeginning) {
  TTempDir dir;
  TRead r = Read(dir,
                 "LOGLEVEL=4\r\n"
                 "chpsmax=12\r\n"  // the longer key wins over Chps
                 "CHPS=1\r\n"
                 "DomainNames=x.jp\r\n"  // begins with Domain: counts as Domain
                 "Chpsfoo=0\r\n"         // begins with Chps only
                 "# comment\r\n"
                 "\r\n"
                 "Timeout=5\r\n"
                 "  SmtpPort=26\r\n");
  EXPECT_EQ(r.options.LogLevel, 4);
  EXPECT_EQ(r.options.ChpsMax, 12);
  // The 0 comes from Chpsfoo=0, which counts as Chps and overrides the CHPS=1 before it; without
  // the match by beginning this would be 1.
  EXPECT_EQ(r.options.Chps, 0);
  EXPECT_EQ(r.options.Domain, TList{"x.jp"});
  // Blanks before a key are not skipped, so the line matches no key and the port keeps its
  // default.
  EXPECT_EQ(r.options.SmtpPort, 25);
  const std::string path = dir / "mail.conf";
  // The errors come in the order of the file and quote each line as written, leading blanks
  // included. Comments, blank lines and keys matched by their beginning add none.
  EXPECT_EQ(r.errors, (std::vector<std::string>{"Syntax Error [" + path + ":Timeout=5]",
                                                "Syntax Error [" + path + ":  SmtpPort=26]"}));
}

// One bad line must not cost the others: the settings before and after the damage are still
// expected to apply, down to a last line without a line end.
TEST(ReadMailConf, MalformedFilesApplyWhatTheyCan) {
  TTempDir dir;
  std::string huge(100 * 1024, 'z');
  // The length 16 is given because the constructor would otherwise stop at the NUL. The blank
  // after \0 keeps the following 0 from being read as part of the octal escape.
  std::string content = "SmtpPort=2525\r\nServerName=" + huge + "\r\n" +
                        std::string("Pop3Port=11\0 0\r\n", 16) + "Apop=1";  // no final line end
  TRead r = Read(dir, content);
  EXPECT_EQ(r.options.SmtpPort, 2525);
  // Long lines are cut into pieces of 32765 bytes, and the first piece includes the 11 bytes of
  // "ServerName=". The line has 102411 bytes, so it makes three full pieces and a rest of 4116.
  // The last three pieces hold no key, and each is a syntax error.
  EXPECT_EQ(r.options.ServerName.size(), 32765u - 11);  // the first piece of the long line
  // The other three pieces, and the line with a NUL, refused by its number.
  ASSERT_EQ(r.errors.size(), 4u);
  // The pieces of the long line count as one line, so the line with the NUL is still number 3.
  EXPECT_EQ(r.errors[3], "Control Character [" + dir / "mail.conf" + ":3]");
  // The refused line changes nothing. Had it been read up to the NUL, the port would be 11.
  EXPECT_EQ(r.options.Pop3Port, 110);
  EXPECT_EQ(r.options.Apop, 1);
}

// Every line read otherwise than it is written is a problem with its line
// number; only the lines the engine has always logged carry a log text.
TEST(ReadMailConf, ProblemsOfLines) {
  // Each row is one line of mail.conf with a part of the problem text it should give; `logged`
  // tells whether the problem also carries a text for the log.
  struct {
    const char* line;
    const char* text;  // none: the line is read as written
    bool logged;
  } cases[] = {
      {"SmtpPort=2525", nullptr, false},
      {"SmtpPort = 2525", nullptr, false},
      {"SmtpPort=abc", "SmtpPort=abc: \"abc\" is no number; read as 0", false},
      {"SmtpPort=70000", "SmtpPort=70000: out of bounds (from 1 to 65535)", false},
      {"Apop=3", "Apop=3: out of bounds (from 0 to 2); the line is skipped", false},
      {"Size=-5", "Size=-5: out of bounds (0 or more); read as 0", false},
      {"LogLevel=", "LogLevel=: no value; the line changes nothing", false},
      {"Domain=", nullptr, false},  // as written for no domain
      {"ErrorFrom=", nullptr, false},
      {"TlsCertFile=\"\"", nullptr, false},
      {"DomainNames=x.jp", "DomainNames=x.jp: read as Domain", false},
      {"Received=from $h", "Received=from $h: only the first value is read (a template", false},
      {"Order=Deny", "Order=Deny: \"Deny\" is none of the choices; the line is skipped", false},
      {"AllowHosts=10.0.0.1 not/a/host", "\"not/a/host\" is no host", false},
      {"Domain=1 2 3 4 5 6 7 8 9 10 11", "more than 10 values; the first 10 are read", false},
      {"QueueAlways=2", "QueueAlways=2: out of bounds (from 0 to 1)", false},
      {"Frobnicate=1", "Frobnicate=1: no such key; the line is skipped", true},
  };
  TTempDir dir;
  const std::string path = dir / "mail.conf";
  for (const auto& c : cases) {
    // The comment in front puts the tested line at number 2, so a count that skips comments would
    // be noticed.
    WriteAll(path, std::string("# comment\r\n") + c.line + "\r\n");
    TMailOption o("/data/");
    std::vector<TConfProblem> problems;
    // The element type of the vector selects the overload that gives TConfProblem records instead
    // of plain texts.
    ASSERT_TRUE(ReadMailConf(o, path, problems));
    if (!c.text) {
      // The streamed message is evaluated only when the expectation fails, that is when `problems`
      // is not empty, so problems[0] exists by then.
      EXPECT_TRUE(problems.empty()) << c.line << ": " << problems[0].Text;
      continue;
    }
    // ASSERT, because the lines below index problems[0].
    ASSERT_EQ(problems.size(), 1u) << c.line;
    EXPECT_EQ(problems[0].Path, path);
    EXPECT_EQ(problems[0].Line, 2);
    // A search and not a comparison, as several rows give only a piece of the message.
    EXPECT_NE(problems[0].Text.find(c.text), std::string::npos) << problems[0].Text;
    EXPECT_EQ(problems[0].Logged,
              c.logged ? "Syntax Error [" + path + ":" + c.line + "]" : std::string());
  }
}

// The whole file is compared, so a changed default, order, line end or quoting shows up here.
// Folders and templates are written in quotes, names and lists without them, and an empty list
// keeps its key with nothing after it. The TLS keys are absent because nothing here reads or sets
// them.
TEST(WriteMailConf, FixedOrderAndFormats) {
  TTempDir dir;
  TMailOption o("/data/");
  o.Domain = {"a.jp", "b.jp"};
  o.ErrorFrom = "pm@a.jp";
  o.Order = TOrder::DenyAllow;
  ASSERT_TRUE(WriteMailConf(o, dir / "mail.conf"));
  EXPECT_EQ(ReadAll(dir / "mail.conf"),
            "ServerName=localhost.localdomain\r\n"
            "Domain=a.jp b.jp\r\n"
            "QueueAlways=1\r\nAutoMuaAlways=1\r\nInsertCR=0\r\n"
            "Chps=0\r\nChpsMax=8\r\nChpsJoe=1\r\nChpsNum=1\r\nChpsLarge=1\r\nChpsSmall="
            "1\r\nChpsMark=1\r\n"
            "MailLogDir=\"/data/log/\"\r\nLogLevel=2\r\nLogType=0\r\n"
            "MailDir=\"/data/mbox/\"\r\nQueueDir=\"/data/mqueue/\"\r\n"
            "SmtpServerTimeOut=300\r\nSmtpClientTimeOut=120\r\n"
            "Pop3ServerTimeOut=600\r\nPop3ClientTimeOut=120\r\n"
            "SmtpBindAddr=127.0.0.1\r\nSmtpPort=25\r\nSmtpResolve=0\r\n"
            "SmtpGreetingMessage=\"$s SMTP $p $v; $d\"\r\n"
            "ErrorFrom=pm@a.jp\r\n"
            "Received=\"from $h ([$a]) by $s with $w id $i for <$t>; $d\"\r\n"
            "Size=0\r\nMxOnly=0\r\nQueueAge=30\r\nQueueTimeout=480\r\nMultiple=5\r\n"
            "Order=DenyAllow\r\nAllowHosts=127.0.0.1\r\nDenyHosts=all\r\n"
            "PopBeforeSmtp=0\r\nNullDomainFrom=0\r\n"
            "Pop3BindAddr=\r\nPop3Port=110\r\nPop3Resolve=0\r\n"
            "Pop3GreetingMessage=\"$p (Version $v) ready\"\r\n"
            "AuthTimeOut=30\r\nApop=0\r\n");
}

// A key beyond the file's original ones is written when the file held it
// (even at its default) or it was set; NullFrom likewise.
TEST(WriteMailConf, LaterKeysOnlyWhenReadOrSet) {
  TTempDir dir;
  struct {
    const char* lines;
    // Changes the options between reading and writing, as a caller setting a value would; null
    // leaves them as read. A plain function pointer is enough because the lambdas capture nothing.
    void (*set)(TMailOption&);
    std::vector<std::string> written, absent;
  } cases[] = {
      {"", nullptr, {}, {"NullFrom=", "ConnectionsPerHost=", "TlsCertFile=", "SmtpStartTls="}},
      {"ConnectionsPerHost=20\nNullFrom=1\n",
       nullptr,
       {"\nConnectionsPerHost=20\r", "\nNullFrom=1\r"},
       {"TlsKeyFile="}},
      {"", [](TMailOption& o) { o.SmtpStartTls = 0; }, {"\nSmtpStartTls=0\r"}, {"Pop3Stls="}},
      {"", [](TMailOption& o) { o.NullFrom = 0; }, {"\nNullFrom=0\r"}, {"TlsCaFile="}},
      {"",
       [](TMailOption& o) { o.TlsCertFile = "/etc/c.pem"; },
       {"\nTlsCertFile=\"/etc/c.pem\"\r"},
       {}},
  };
  for (const auto& c : cases) {
    TRead r = Read(dir, c.lines);
    if (c.set) c.set(r.options);
    // Goes over the file just read. Which later keys are written depends on what `r.options` has
    // kept from the reading, not on the old file.
    ASSERT_TRUE(WriteMailConf(r.options, dir / "mail.conf"));
    const std::string text = ReadAll(dir / "mail.conf");
    // The expected lines begin with \n and end with \r, so they match whole lines only:
    // SmtpStartTls=0 would not be found inside a longer key or value.
    for (const std::string& line : c.written) EXPECT_NE(text.find(line), std::string::npos) << line;
    for (const std::string& key : c.absent) EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
}

// A file the writer wrote reads back and is written back byte for byte.
TEST(WriteMailConf, RewriteKeepsTheFile) {
  // NullFrom and SmtpsPort are among the keys written only when read or set. They reach the second
  // file only if reading them is remembered, which is what the comparison of the two files depends
  // on.
  TTempDir dir;
  TMailOption o("/data/");
  o.Domain = {"a.jp"};
  o.NullFrom = 1;
  o.SmtpsPort = 465;
  ASSERT_TRUE(WriteMailConf(o, dir / "mail.conf"));
  const std::string first = ReadAll(dir / "mail.conf");
  TRead r = Read(dir, first);
  EXPECT_TRUE(r.errors.empty());
  ASSERT_TRUE(WriteMailConf(r.options, dir / "mail.conf"));
  EXPECT_EQ(ReadAll(dir / "mail.conf"), first);
}

// Compares the values field by field, and a field not named here is not compared. A new option has
// to be added to this list, or the round trip below will not notice its loss. Whether a key was
// read from a file or set does not count here.
bool SameOptions(const TMailOption& a, const TMailOption& b) {
  return a.MailDir == b.MailDir && a.QueueDir == b.QueueDir && a.ServerName == b.ServerName &&
         a.Domain == b.Domain && a.SmtpBindAddr == b.SmtpBindAddr &&
         a.Pop3BindAddr == b.Pop3BindAddr && a.SmtpPort == b.SmtpPort && a.Pop3Port == b.Pop3Port &&
         a.Apop == b.Apop && a.PopBeforeSmtp == b.PopBeforeSmtp && a.NullFrom == b.NullFrom &&
         a.NullDomainFrom == b.NullDomainFrom && a.SmtpServerTimeOut == b.SmtpServerTimeOut &&
         a.SmtpClientTimeOut == b.SmtpClientTimeOut && a.Pop3ServerTimeOut == b.Pop3ServerTimeOut &&
         a.Pop3ClientTimeOut == b.Pop3ClientTimeOut && a.AuthTimeOut == b.AuthTimeOut &&
         a.ConnectionsPerHost == b.ConnectionsPerHost && a.Received == b.Received &&
         a.Size == b.Size && a.Multiple == b.Multiple && a.ErrorFrom == b.ErrorFrom &&
         a.MxOnly == b.MxOnly && a.SmtpResolve == b.SmtpResolve && a.Pop3Resolve == b.Pop3Resolve &&
         a.SmtpGreetingMessage == b.SmtpGreetingMessage &&
         a.Pop3GreetingMessage == b.Pop3GreetingMessage && a.MailLogDir == b.MailLogDir &&
         a.LogLevel == b.LogLevel && a.LogType == b.LogType && a.QueueAge == b.QueueAge &&
         a.QueueTimeout == b.QueueTimeout && a.AllowHosts == b.AllowHosts &&
         a.DenyHosts == b.DenyHosts && a.Order == b.Order && a.QueueAlways == b.QueueAlways &&
         a.AutoMuaAlways == b.AutoMuaAlways && a.Chps == b.Chps && a.ChpsMax == b.ChpsMax &&
         a.ChpsJoe == b.ChpsJoe && a.ChpsNum == b.ChpsNum && a.ChpsLarge == b.ChpsLarge &&
         a.ChpsSmall == b.ChpsSmall && a.ChpsMark == b.ChpsMark && a.InsertCR == b.InsertCR &&
         a.TlsCertFile == b.TlsCertFile && a.TlsKeyFile == b.TlsKeyFile &&
         a.TlsCaFile == b.TlsCaFile && a.SmtpsPort == b.SmtpsPort &&
         a.SubmissionPort == b.SubmissionPort && a.Pop3sPort == b.Pop3sPort &&
         a.SmtpStartTls == b.SmtpStartTls && a.Pop3Stls == b.Pop3Stls &&
         a.Pop3TlsLogin == b.Pop3TlsLogin && a.PlainAuthHosts == b.PlainAuthHosts;
}

// `back` starts from the defaults, so a setting the writer leaves out or the reader misses
// compares equal only if it still has its default value. That is why most fields are given other
// values here.
TEST(WriteMailConf, ReadsBackToTheSameOptions) {
  TTempDir dir;
  TMailOption o("/data/");
  o.MailDir = "/srv/mail boxes/";
  o.ServerName = "mx.example.jp";
  o.Domain = {"example.jp", "example.com"};
  o.SmtpBindAddr = {};
  o.Pop3BindAddr = {"0.0.0.0", "127.0.0.1"};
  o.SmtpPort = 2525;
  o.Apop = 2;
  o.PopBeforeSmtp = 10;
  // The two blanks in a row survive only because the template is written in quotes.
  o.SmtpGreetingMessage = "$s ESMTP  $p";
  o.Received = "by $s; $d";
  o.Size = 1 << 20;
  o.ErrorFrom = "postmaster@example.jp";
  o.MxOnly = 1;
  o.LogLevel = 4;
  o.LogType = 2;
  o.AllowHosts = {"127.0.0.1", "192.168.1.0/24", "10.0.0.1-10.0.0.9"};
  o.PlainAuthHosts = {"relay.example", "192.0.2.7"};
  o.DenyHosts = {};
  o.Order = TOrder::DenyAllow;
  o.QueueAlways = 0;
  o.Chps = 1;
  o.ChpsMax = 0;
  o.ChpsMark = 0;
  o.InsertCR = 1;
  o.TlsCertFile = "/etc/ssl/mail chain.pem";
  o.TlsKeyFile = "/etc/ssl/private/mail.key";
  o.TlsCaFile = "/etc/ssl/office-ca.pem";
  o.SmtpsPort = 465;
  o.SubmissionPort = 587;
  o.Pop3sPort = 995;
  o.SmtpStartTls = 0;
  o.Pop3Stls = 0;
  o.Pop3TlsLogin = 1;
  ASSERT_TRUE(WriteMailConf(o, dir / "mail.conf"));
  TMailOption back("/data/");
  std::vector<std::string> errors;
  ReadMailConf(back, dir / "mail.conf", errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(SameOptions(o, back));
  // The defaults, too.
  TMailOption defaults("/data/");
  ASSERT_TRUE(WriteMailConf(defaults, dir / "mail.conf"));
  TMailOption back2("/data/");
  ReadMailConf(back2, dir / "mail.conf", errors);
  EXPECT_TRUE(SameOptions(defaults, back2));
}

TEST(WriteMailConf, UnwritableFileFailsAndChangesNothing) {
  TTempDir dir;
  // The folder does not exist, so the file cannot be created, and the caller has to learn of it
  // from the result.
  EXPECT_FALSE(WriteMailConf(TMailOption("/data/"), dir / "no-such-dir/mail.conf"));
}

// Only one reason is returned even when several apply, so the rows also fix the order of the
// checks. ADMIN for Administrator is too short as well, but the check against the name comes
// first. NO lacks a digit and a small letter too, but the length comes before them.
TEST(CheckPassword, Policy) {
  // CheckPassword answers in CP932, so the expected texts are converted from the UTF-8 of this
  // source before they are compared.
  auto text = [](const char* utf8) { return *Utf8ToCp932(utf8); };
  const std::string kUser = text("ユ-ザ名と同一のパスワードは指定できません。");
  const std::string kShort8 = text("パスワードは、8 文字以上必要です。");
  const std::string kBlank = text("パスワードに空白は指定できません。");
  const std::string kDigit = text("パスワードには、数字が含まれている必要があります。");
  const std::string kUpper = text("パスワードには、英大文字が含まれている必要があります。");
  const std::string kLower = text("パスワードには、英小文字が含まれている必要があります。");
  const std::string kMark = text("パスワードには、記号が含まれている必要があります。");
  const std::string kControl = text("パスワードに制御文字は指定できません。");
  TMailOption defaults("/data/");
  TMailOption relaxed("/data/");
  // ChpsJoe is the check against the user name: with it off, "ta" passes for taro. The other four
  // ask for a digit, a capital, a small letter and a mark.
  relaxed.ChpsJoe = relaxed.ChpsNum = relaxed.ChpsLarge = relaxed.ChpsSmall = relaxed.ChpsMark = 0;
  // A minimum of 0 switches the length check off, so even an empty password passes with these
  // options.
  relaxed.ChpsMax = 0;
  struct {
    const TMailOption* options;
    const char* user;
    // A std::string, because one of the passwords contains a NUL that a plain C string would end
    // at.
    std::string password;
    // No value means the password is accepted.
    std::optional<std::string> refusal;
  } cases[] = {
      {&defaults, "taro", "no", std::nullopt},
      {&defaults, "taro", "Abcdef1!", std::nullopt},
      {&defaults, "taro", "abcdef1!", kUpper},
      {&defaults, "taro", "ABCDEF1!", kLower},
      {&defaults, "taro", "Abcdefg!", kDigit},
      {&defaults, "taro", "Abcdefg1", kMark},
      {&defaults, "taro", "Abc def1!", kBlank},
      {&defaults, "taro", "Abc1!", kShort8},
      {&defaults, "taro", "", kUser},  // an empty password begins every name
      {&defaults, "Administrator", "ADMIN", kUser},
      {&defaults, "nobody", "No", kUser},  // only "no" in lower case is special
      {&defaults, "taro", "NO", kShort8},
      {&defaults, "taro", "taro1234", kUpper},               // longer than the name: not the name
      {&defaults, "taro", "Abcdef1\x82\xa0", std::nullopt},  // bytes of a Japanese letter are marks
      {&relaxed, "taro", "ta", std::nullopt},
      {&relaxed, "taro", "a b", kBlank},  // blanks are refused whatever the switches
      {&relaxed, "taro", std::string("a\0b", 3), kControl},  // could not be stored and read back
      {&relaxed, "taro",
       "a\x1b"
       "b",
       kControl},
      {&relaxed, "taro", "a\tb", std::nullopt},
      {&relaxed, "taro", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckPassword(*c.options, c.user, c.password), c.refusal)
        << c.user << " " << c.password;
  TMailOption twelve("/data/");
  // Despite its name ChpsMax is the least length. Abcdef1! has 8 characters and passes with the
  // default of 8 but is refused with 12, and the message carries the number that was set.
  twelve.ChpsMax = 12;
  EXPECT_EQ(CheckPassword(twelve, "taro", "Abcdef1!"), text("パスワードは、12 文字以上必要です。"));
}

}  // namespace
}  // namespace pelmar
