// The engine: settings it reads at creation, local domains and boxes, users
// and the password policy, relay decision, start-up recovery of the boxes,
// the schedule lines, when header rules are written back, and when the
// window warns of the certificate.
#include "mail/mail.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <filesystem>
#include <fstream>

#include "foundation/data.h"
#include "mail/aliases.h"
#include "mail/enginetest.h"
#include "net/socketthreadbase.h"
#include "relay/lastlogin.h"
#include "relay/relaypolicy.h"

namespace pelmar {
namespace {

using pelmar::testing::ReadAll;
using test::Sjis;

TAddress Ip(const char* text) { return TAddress::Parse(text).value(); }

class MailTest : public ::testing::Test, public test::TEngineFixture {
 protected:
  void SetUp() override {
    Write("mail.conf", "Domain=example.com\nBogus=1\n");
    Write("user.conf",
          "alice\tSecret1!\n"
          "Bob\t=="
          "U2VjcmV0MSE=\n"  // "Secret1!" in its stored form
          "#carol\tSecret1!\n"
          "# comment\tline\n"
          "dave\tshort\n"
          "eve\tno\n");
  }
};

TEST_F(MailTest, LocalDomainsMatchWhole) {
  Write("mail.conf", "Domain=example.com other.test.\n");
  TMail& mail = Start();
  struct {
    const char* address;
    bool local;
  } cases[] = {
      {"a@example.com", true},
      {"a@EXAMPLE.Com", true},
      {"a@example.com.", true},
      {"a@other.test", true},
      {"a@other.test.", true},
      {"a@example.com.more", false},
      {"a@example.com.other.test", false},
      {"a@example.comother.test", false},
      {"a@example.co", false},
      {"a@example.com..", false},
      {"a@sub.example.com", false},
      {"postmaster", true},
      {"a@other.org", false},
      {"a@b@example.com", true},
      {"a@example.com@other.org", false},
      {"a@", false},
      {"a@.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mail.IsLocalDomain(c.address), c.local) << c.address;
}

TEST_F(MailTest, GetBoxFindsUsersIgnoringCaseAndQueuesOtherDomains) {
  TMail& mail = Start();
  ASSERT_NE(mail.GetBox("alice"), nullptr);
  EXPECT_EQ(mail.GetBox("ALICE@example.com"), mail.GetBox("alice"));
  EXPECT_EQ(mail.GetBox("bob@example.com")->Name(), "Bob");
  EXPECT_EQ(mail.GetBox("someone@other.org"), mail.GetQueue());
  EXPECT_EQ(mail.GetQueue()->Name(), "##MAIL-QUEUE##");
  EXPECT_EQ(mail.GetBox("nobody@example.com"), nullptr);
  // The queue is never a local user's box.
  EXPECT_EQ(mail.GetBox("##MAIL-QUEUE##@example.com"), nullptr);
  EXPECT_EQ(mail.GetBox("alice")->Dir(), dir / "mbox/alice/");
  EXPECT_EQ(mail.GetQueue()->Dir(), dir / "mqueue/");
}

TEST_F(MailTest, UsersOfUserConf) {
  TMail& mail = Start();
  EXPECT_EQ(mail.GetBox("bob")->Pass(), "Secret1!");
  EXPECT_EQ(mail.GetBox("carol"), nullptr);  // disabled
  EXPECT_EQ(mail.GetBox("dave"), nullptr);   // password refused by the policy
  EXPECT_TRUE(
      Logged(Sjis("MAIL-SERVER ERROR パスワードは、8 文字以上必要です。　( dave は無効です)")));
  ASSERT_NE(mail.GetBox("eve"), nullptr);  // "no": receives mail, no login
  EXPECT_EQ(mail.Boxes().Count(), 5);      // queue, held mail, alice, Bob, eve
}

TEST_F(MailTest, MailConfErrorsAreLoggedAndTheRestApplies) {
  TMail& mail = Start();
  EXPECT_TRUE(Logged("Syntax Error [" + dir / "mail.conf" + ":Bogus=1]"));
  EXPECT_EQ(mail.Option().Domain, std::vector<std::string>{"example.com"});
}

TEST_F(MailTest, MissingSettingsFilesGiveDefaults) {
  std::remove((dir / "mail.conf").c_str());
  std::remove((dir / "user.conf").c_str());
  TMail& mail = Start();
  // The queue, the held mail, and postmaster and abuse in boxes of their own.
  EXPECT_EQ(mail.Boxes().Count(), 4);
  EXPECT_EQ(mail.Option().SmtpBindAddr, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(mail.LastLogin(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "log"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "tmp"));
}

// A service starts in '/': relative folders of mail.conf lie in the data
// directory, wherever the program was started from.
TEST_F(MailTest, RelativeFoldersAreInTheDataDirectory) {
  // "\x83\x81\x81\x5b\x83\x8b" is a CP932 folder name; CR LF, as stored.
  Write("mail.conf",
        "Domain=example.com\r\nMailDir=\"\x83\x81\x81\x5b\x83\x8b\"\r\nQueueDir=queue\r\n"
        "MailLogDir=\"logs/mail\"\r\nTlsCaFile=\"tls/ca.pem\"\r\n");
  pelmar::testing::TTempDir elsewhere;
  const std::filesystem::path started = std::filesystem::current_path();
  std::filesystem::current_path(elsewhere.Path());
  TMail& mail = Start();
  std::filesystem::current_path(started);
  EXPECT_EQ(mail.Option().MailDir, dir / "\x83\x81\x81\x5b\x83\x8b/");
  EXPECT_EQ(mail.Option().QueueDir, dir / "queue/");
  EXPECT_EQ(mail.Option().MailLogDir, dir / "logs/mail/");
  EXPECT_EQ(mail.Option().TlsCaFile, dir / "tls/ca.pem");
  EXPECT_EQ(mail.GetBox("alice")->Dir(), dir / "\x83\x81\x81\x5b\x83\x8b/alice/");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "logs/mail"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Path()));
}

// The smart hosts as the queue gets them: a blank line no longer hides the
// entries after it, the user and password "0" are kept as written, and an
// entry with a control byte is refused and logged with its line.
TEST_F(MailTest, HostsConfKeepsEntriesAfterBlankLinesAndZeroTexts) {
  Write("hosts.conf",
        "\r\n\x93\xfa\x96\x7b.example\trelay.example\t587\t0\t0\r\n\r\n"
        "nul.example\trelay.example\t25\tuser\tp" +
            std::string(1, '\0') +
            "w\r\n"
            "*\tlast.example\t25\t\t\r\n");
  TMail& mail = Start();
  EXPECT_TRUE(Logged("MAIL-SERVER ERROR Control Character [" + dir / "hosts.conf" + ":4]"));
  std::string text;
  bool enabled = false;
  ASSERT_EQ(mail.Hosts().RecordCount(), 2);
  ASSERT_TRUE(mail.Hosts().GetRecord(0, text, enabled));
  EXPECT_EQ(text, "\x93\xfa\x96\x7b.example\trelay.example\t587\t0\t0");
  ASSERT_TRUE(mail.Hosts().GetRecord(1, text, enabled));
  EXPECT_EQ(text, "*\tlast.example\t25\t\t");
}

TEST_F(MailTest, AliasMembersNamingDisabledUsersAreDropped) {
  Write("aliases.conf", "team: alice,carol\n");
  TMail& mail = Start();
  EXPECT_EQ(mail.Aliases().FindAlias("team")->Members(), std::vector<std::string>{"ALICE"});
}

TEST_F(MailTest, RelayDecisionByOrder) {
  struct {
    const char* conf;
    const char* peer;
    bool allowed;
  } cases[] = {
      {"", "127.0.0.1", true},
      {"", "10.0.0.1", false},
      {"AllowHosts=10.0.0.0/8\nDenyHosts=10.1.0.0/16\nOrder=DenyAllow\n", "10.2.3.4", true},
      {"AllowHosts=10.0.0.0/8\nDenyHosts=10.1.0.0/16\nOrder=DenyAllow\n", "10.1.2.3", false},
      {"AllowHosts=10.0.0.0/8\nDenyHosts=10.1.0.0/16\n", "10.1.2.3", true},
      {"AllowHosts=\n", "127.0.0.1", false},
      {"", "::1", false},
      {"AllowHosts=127.0.0.1 2001:db8:1::/48\n", "2001:db8:1:ff::9", true},
      {"AllowHosts=127.0.0.1 2001:db8:1::/48\n", "2001:db8:2::9", false},
      {"AllowHosts=all\nDenyHosts=2001:db8::/32\nOrder=DenyAllow\n", "2001:db8::1", false},
      {"AllowHosts=all\nDenyHosts=2001:db8::/32\nOrder=DenyAllow\n", "2001:db9::1", true},
  };
  for (const auto& c : cases) {
    Write("mail.conf", c.conf);
    EXPECT_EQ(Start().Relay().TrustsHost(Ip(c.peer)), c.allowed) << c.conf << c.peer;
  }
}

TEST_F(MailTest, PopBeforeSmtpTableExistsOnlyWhenSwitchedOn) {
  Write("mail.conf", "PopBeforeSmtp=10\n");
  ASSERT_NE(Start().LastLogin(), nullptr);
  EXPECT_EQ(mail->LastLogin()->Minutes(), 10);
}

// A copy stored by hand in the given status, `age` seconds old.
// A copy as a crash left it: its record in `status`, arrived `age` seconds ago.
std::string StoreRaw(TOneBox* box, const std::string& source, int status, double age) {
  static int made = 0;
  TDf df = TDf::Create("s@remote.example", "alice", "h", "127.0.0.1", "date");
  df.Status = static_cast<TStatus>(status);
  df.ArriveTime -= age;
  const std::string base =
      std::to_string(static_cast<long long>(df.ArriveTime)) + "a0.00" + std::to_string(made++ % 10);
  std::filesystem::create_directories(box->Dir());
  std::ofstream(box->Dir() + "DF_" + base, std::ios::binary) << df.Text();
  std::ofstream(box->Dir() + "MF_" + base, std::ios::binary)
      << std::ifstream(source, std::ios::binary).rdbuf();
  return base;
}

TEST_F(MailTest, RunningEngineRecoversWhatACrashLeft) {
  Write("msg", "Subject: x\r\n\r\nbody\r\n");
  Start();
  std::string stale = StoreRaw(mail->GetBox("alice"), dir / "msg", 0, 7200);
  std::string fresh = StoreRaw(mail->GetBox("alice"), dir / "msg", 0, 60);
  std::string sending = StoreRaw(mail->GetQueue(), dir / "msg", 2, 60);

  ASSERT_TRUE(mail->GetBox("alice")->LoginLock(true));

  // The stopped form changes nothing, not even the LOGIN mark: beside a
  // running service it may be a session in progress.
  Start();
  std::string path;
  EXPECT_TRUE(mail->GetBox("alice")->MailPath(stale, path));
  EXPECT_FALSE(mail->GetBox("alice")->LoginLock(true));

  TSocketThreadBase registry;
  Start(&registry);
  EXPECT_TRUE(mail->GetBox("alice")->LoginLock(true)) << "stale LOGIN not removed";
  EXPECT_TRUE(mail->GetBox("alice")->LoginLock(false));
  // Recovered by the scanner after the start, or by the first use of a box.
  ASSERT_TRUE(mail->GetBox("alice")->Scan());
  EXPECT_FALSE(mail->GetBox("alice")->MailPath(stale, path));
  EXPECT_TRUE(Logged("MAIL-BOX removed incomplete message"));
  EXPECT_TRUE(mail->GetBox("alice")->MailPath(fresh, path));
  TDf df;
  ASSERT_TRUE(mail->GetQueue()->ReadDf(sending, df));
  EXPECT_EQ(df.Status, TStatus::kReady);
  life.Stop();
  mail.reset();
}

TEST_F(MailTest, ScheduleLinesFollowTheOptions) {
  Write("Cron.conf", "6:00\n18:30\n");
  struct {
    const char* conf;
    const char* text;
  } cases[] = {
      {"", "CRON 「キュー処理」及び「自動受信」は、下記の時間に処理されます。"},
      {"AutoMuaAlways=0\n", "CRON 「キュー処理」は、下記の時間に処理されます。"},
      {"QueueAlways=0\n", "CRON 「自動受信」は、下記の時間に処理されます。"},
  };
  for (const auto& c : cases) {
    screen.Clear();
    Write("mail.conf", c.conf);
    Start();
    EXPECT_TRUE(Logged(Sjis(c.text))) << c.conf;
    EXPECT_TRUE(Logged("] 06:00 18:30 ")) << c.conf;
  }
  screen.Clear();
  Write("mail.conf", "QueueAlways=0\nAutoMuaAlways=0\n");
  Start();
  EXPECT_FALSE(Logged("CRON"));
  EXPECT_FALSE(Logged("06:00"));
}

TEST_F(MailTest, HeaderRulesAreWrittenBackOnlyWhenChanged) {
  Write("addition.dat", "X-Old: 1\n");
  Start();
  Write("addition.dat", "X-Edited: by hand\n");
  mail.reset();
  EXPECT_EQ(ReadAll(dir / "addition.dat"), "X-Edited: by hand\n");

  Start();
  {
    std::unique_lock<std::shared_mutex> guard(mail->RulesLock());
    mail->Addition().AddRecord("X-Added: dialog", true);
    mail->RulesChanged();
  }
  mail.reset();
  EXPECT_NE(ReadAll(dir / "addition.dat").find("X-Added: dialog"), std::string::npos);
}

// The window warns of a certificate that ends within 14 days unless the
// ACME client renews it without trouble.
TEST(CertificateState, ExpiryIsWarnedOfWhileNobodyRenewsIt) {
  const time_t now = 1800000000;
  constexpr time_t kDay = 86400;
  struct {
    time_t notAfter;
    bool acme;
    const char* problem;
    bool warned;
  } cases[] = {
      {now + 13 * kDay, false, "", true},   // copied in by hand
      {now - kDay, false, "", true},        // already ended
      {now + 15 * kDay, false, "", false},  // time enough
      {now + 13 * kDay, true, "", false},   // renewed in time
      {now + 13 * kDay, true, "the CA refused the order", true},
      {0, false, "", false},  // no certificate
  };
  for (const auto& c : cases) {
    TMail::TCertificateState state;
    state.NotAfter = c.notAfter;
    state.Acme = c.acme;
    state.Problem = c.problem;
    EXPECT_EQ(state.ExpiryWarned(now), c.warned) << c.notAfter - now << " " << c.problem;
  }
}

}  // namespace
}  // namespace pelmar
