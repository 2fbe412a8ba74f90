#include "queue/queuethread.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "foundation/logscreen.h"
#include "foundation/tempdir.h"
#include "mail/mail.h"
#include "net/socketthread.h"

namespace pelmar {
namespace {

using testing::ReadAll;
using testing::TTempDir;
using testing::WriteAll;

// Both the engine's clock and the entries' times derive from this value, so ages such as 29 or 31
// minutes are exact however slowly the test runs.
constexpr double kNow = 1'800'000'000;

// A stopped engine without resolver: every remote domain resolves to
// nothing, so a due entry is returned at once as "Host unknown".
struct TQueueFixture {
  TQueueFixture() {
    // The configuration and the accounts must be on disk before TMail is built from them.
    // QueueAge=30 is the limit in minutes that the interval test works around.
    WriteAll(dir / "mail.conf",
             "ServerName=mx.here.test\r\nDomain=here.test\r\nQueueAlways=1\r\nQueueAge=30\r\n");
    WriteAll(dir / "user.conf", "alice\tStr0ng-Passw0rd\r\npostmaster\tStr0ng-Passw0rd\r\n");
    mail = std::make_unique<TMail>(&life, &log, dir.Path(), "Pelmar", "1.0", dir / "mail.conf",
                                   nullptr, nullptr);
    queue = std::make_unique<TQueueThread>(*mail, [] { return kNow; });
  }

  // A ready queue entry last tried at `tryTime` (0: never).
  std::string Add(const std::string& base, const std::string& to, double tryTime) {
    TDf df = TDf::Create("alice@here.test", to, "localhost", "127.0.0.1");
    df.Status = TStatus::kReady;
    df.TryTime = tryTime;
    df.ArriveTime = kNow - 60;
    TOneBox* box = mail->GetQueue();
    std::filesystem::create_directories(box->Dir());
    WriteAll(box->Dir() + "MF_" + base, "Subject: queued\r\n\r\nbody\r\n");
    EXPECT_TRUE(box->WriteDf(base, df));
    return base;
  }
  std::vector<TMList> List(TOneBox* box) {
    std::vector<TMList> list;
    if (box) box->GetMList(list, true);
    return list;
  }

  TLifetime life;
  testing::TKeptScreen screen;
  TLog log{&life, &screen, 100000};
  TTempDir dir;
  std::unique_ptr<TMail> mail;
  std::unique_ptr<TQueueThread> queue;
};

// A loopback port bound without listening: a connect to it is refused.
class TClosedPort {
 public:
  TClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  ~TClosedPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A running engine (clients can connect) whose smart host refuses every
// connection, with a clock the test sets.
struct TClosedHostFixture {
  explicit TClosedHostFixture(int multiple = 1) {
    WriteAll(dir / "mail.conf",
             "ServerName=mx.here.test\r\nDomain=here.test\r\nQueueAlways=1\r\n"
             "LogLevel=3\r\nMultiple=" +
                 std::to_string(multiple) + "\r\n");
    WriteAll(dir / "user.conf", "alice\tStr0ng-Passw0rd\r\n");
    WriteAll(dir / "hosts.conf", "*\t127.0.0.1\t" + std::to_string(closed.Port()) + "\t\t\n");
    mail = std::make_unique<TMail>(&life, &log, dir.Path(), "Pelmar", "1.0", dir / "mail.conf",
                                   &registry, nullptr);
    queue = std::make_unique<TQueueThread>(*mail, [this] { return now.load(); });
    std::filesystem::create_directories(mail->GetQueue()->Dir());
  }
  ~TClosedHostFixture() {
    life.Stop();
    mail->EndServing();
    queue.reset();
    mail.reset();
  }
  TMList Add(int i) {
    TMList entry{std::to_string(1799990000 + i) + "a0.000",
                 TDf::Create("alice@here.test", "bob@remote.test", "localhost", "127.0.0.1")};
    entry.Df.Status = TStatus::kReady;
    entry.Df.ArriveTime = now - 60;
    WriteAll(mail->GetQueue()->Dir() + "MF_" + entry.Base, "Subject: queued\r\n\r\nbody\r\n");
    EXPECT_TRUE(mail->GetQueue()->WriteDf(entry.Base, entry.Df));
    return entry;
  }
  int Connects() const {
    int count = 0;
    for (const std::string& line : screen.Lines())
      count += line.find("SMTP-CLIENT DisConnect 127.0.0.1") != std::string::npos;
    return count;
  }
  int Tries(const TMList& entry) {
    TDf df;
    EXPECT_TRUE(mail->GetQueue()->ReadDf(entry.Base, df));
    return df.Tries;
  }

  TClosedPort closed;
  TLifetime life;
  std::atomic<double> now{kNow};
  testing::TKeptScreen screen;
  TLog log{&life, &screen, 100000};
  TTempDir dir;
  TSocketThreadBase registry;
  std::unique_ptr<TMail> mail;
  std::unique_ptr<TQueueThread> queue;
};

// A pass over many entries for a smart host that refuses connections knocks
// once per delivery worker at most, logs the destination down once and
// counts every entry as tried, the skipped ones with their reason.
TEST(TQueueThread, PassKnocksOnAClosedDoorOnce) {
  TClosedHostFixture f;
  std::vector<TMList> entries;
  for (int i = 0; i < 30; ++i) entries.push_back(f.Add(i));
  f.queue->QueueCheck();
  EXPECT_GE(f.Connects(), 1);
  EXPECT_LE(f.Connects(), 2);  // Multiple 1: two workers
  EXPECT_EQ(
      f.screen.Ending("QUEUE-THREAD Destination down 127.0.0.1:" + std::to_string(f.closed.Port()) +
                      " (127.0.0.1: connect failed: Connection refused): its mail waits "
                      "for the next retry"),
      1);
  int skipped = 0;
  for (const TMList& entry : entries) {
    EXPECT_EQ(f.Tries(entry), 1) << entry.Base;
    const std::string error = f.mail->GetQueue()->LastError(entry.Base);
    EXPECT_EQ(error.rfind("127.0.0.1: connect failed: Connection refused", 0), 0u) << error;
    skipped += error.find("(destination down: not tried)") != std::string::npos;
  }
  EXPECT_EQ(skipped, 30 - f.Connects());
}

// After its pass a destination stays down for a short time only: a new
// message meanwhile waits for its retry, a later one is tried. A pass asked
// for by hand tries it again at once.
TEST(TQueueThread, DownDestinationHoldsBrieflyAfterItsPass) {
  TClosedHostFixture f;
  f.Add(0);
  f.queue->QueueCheck();
  ASSERT_EQ(f.Connects(), 1);

  f.now = kNow + TDownDestinations::kHoldSeconds - 1;
  TMList early = f.Add(1);
  f.queue->DeliverOne(early);
  EXPECT_EQ(f.Connects(), 1);
  EXPECT_EQ(f.Tries(early), 1);

  f.now = kNow + TDownDestinations::kHoldSeconds;
  TMList late = f.Add(2);
  f.queue->DeliverOne(late);
  EXPECT_EQ(f.Connects(), 2);
  EXPECT_EQ(f.Tries(late), 1);

  f.queue->DeliverOne(f.Add(3));  // down again since the last try
  EXPECT_EQ(f.Connects(), 2);
  f.queue->RequestPass();
  f.queue->QueueCheck();
  EXPECT_GT(f.Connects(), 2);
}

// A message committed to the queue is tried at once, not at the next turn
// of the loop (an hour here).
TEST(TQueueThread, AcceptedMessageIsTriedAtOnce) {
  TQueueFixture f;
  f.queue = std::make_unique<TQueueThread>(
      *f.mail, [] { return kNow; }, 3600 * 1000);
  ASSERT_TRUE(f.queue->Start());
  const std::string base = f.Add("1799998000a0.000", "new@nowhere.test", 0);
  f.queue->Queued(base);
  // Nowhere.test resolves to nothing here: returned to its sender.
  auto returned = [&] {
    return f.List(f.mail->Boxes().FindBox("alice")).size() == 1 &&
           f.List(f.mail->GetQueue()).empty();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!returned() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(returned());
  f.life.Stop();
  f.mail->EndServing();
  f.queue.reset();
}

TEST(TQueueThread, IntervalPassTakesNewAndOldEntriesAndARequestTakesAll) {
  TQueueFixture f;
  f.Add("1799998000a0.000", "new@nowhere.test", 0);
  f.Add("1799998000b0.000", "recent@nowhere.test", kNow - 29 * 60);
  f.Add("1799998000c0.000", "old@nowhere.test", kNow - 31 * 60);

  f.queue->QueueCheck();
  auto left = f.List(f.mail->GetQueue());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Df.To, "recent@nowhere.test");
  auto returned = f.List(f.mail->Boxes().FindBox("alice"));
  ASSERT_EQ(returned.size(), 2u);

  f.queue->RequestPass();
  f.queue->QueueCheck();
  EXPECT_TRUE(f.List(f.mail->GetQueue()).empty());
  auto all = f.List(f.mail->Boxes().FindBox("alice"));
  ASSERT_EQ(all.size(), 3u);
  int hostUnknown = 0;
  for (const char* to : {"new", "recent", "old"}) {
    for (const TMList& entry : all) {
      std::string path;
      f.mail->Boxes().FindBox("alice")->MailPath(entry.Base, path);
      std::string line =
          std::string("550 <") + to +
          "@nowhere.test>... Host unknown(Name server: nowhere.test: host not found)";
      if (ReadAll(path).find(line) != std::string::npos) ++hostUnknown;
    }
  }
  EXPECT_EQ(hostUnknown, 3);
}

TEST(TQueueThread, RecipientWithoutDomainIsNeverAttempted) {
  TQueueFixture f;
  for (const char* to : {"nodomain", "trailing@"}) {
    std::string base =
        f.Add(std::string("1799998000") + (to[0] == 'n' ? "a" : "b") + "0.000", to, 0);
    TMList entry{base, {}};
    f.mail->GetQueue()->ReadDf(base, entry.Df);
    f.queue->DeliverOne(entry);
  }
  auto left = f.List(f.mail->GetQueue());
  ASSERT_EQ(left.size(), 2u);
  for (const TMList& entry : left) {
    EXPECT_EQ(entry.Df.Tries, 0) << entry.Df.To;
    EXPECT_EQ(entry.Df.Status, TStatus::kReady) << entry.Df.To;
    EXPECT_EQ(f.mail->GetQueue()->LastError(entry.Base), "no domain in the recipient")
        << entry.Df.To;
  }
  EXPECT_TRUE(f.List(f.mail->Boxes().FindBox("alice")).empty());
}

// More entries than a capped listing holds: each one gets its turn in the
// first pass, none twice.
TEST(TQueueThread, PassTakesEveryDueEntryOnce) {
  TQueueFixture f;
  TOneBox* box = f.mail->GetQueue();
  std::filesystem::create_directories(box->Dir());
  constexpr int kEntries = 1200;
  for (int i = 0; i < kEntries; ++i) {
    TDf df =
        TDf::Create("alice@here.test", "nodomain" + std::to_string(i), "localhost", "127.0.0.1");
    df.Status = TStatus::kReady;
    const std::string base = std::to_string(1799990000 + i) + "a0.000";
    WriteAll(box->Dir() + "MF_" + base, "Subject: queued\r\n\r\nbody\r\n");
    WriteAll(box->Dir() + "DF_" + base, df.Text());
  }
  f.queue->QueueCheck();
  for (int i : {0, 998, 999, kEntries - 1}) {
    const std::string line =
        "QUEUE-THREAD ERROR Domain not found (nodomain" + std::to_string(i) + ")";
    EXPECT_EQ(f.screen.Ending(line), 1) << i;
  }
  int attempts = 0;
  for (const std::string& line : f.screen.Lines())
    attempts += line.find("Domain not found") != std::string::npos;
  EXPECT_EQ(attempts, kEntries);
}

TEST(TQueueThread, RecordWithoutMessageTextIsLeftAlone) {
  TQueueFixture f;
  std::string base = f.Add("1799998000a0.000", "new@nowhere.test", 0);
  // Just the text is removed; the delivery record stays, so the entry is still listed but has
  // nothing to send.
  std::filesystem::remove(f.mail->GetQueue()->Dir() + "MF_" + base);
  f.queue->QueueCheck();
  auto left = f.List(f.mail->GetQueue());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Df.Tries, 0);
  EXPECT_TRUE(f.List(f.mail->Boxes().FindBox("alice")).empty());
}

TEST(TQueueThread, StoppedServerReturnsNothing) {
  TQueueFixture f;
  f.Add("1799998000a0.000", "new@nowhere.test", 0);
  f.life.Stop();
  f.mail->EndServing();
  f.queue->RequestPass();
  f.queue->QueueCheck();
  EXPECT_EQ(f.List(f.mail->GetQueue()).size(), 1u);
  EXPECT_TRUE(f.List(f.mail->Boxes().FindBox("alice")).empty());
}

// hosts.conf holds relay passwords: the engine's reading creates a missing
// one readable and writable by the running account only.
TEST(TQueueThread, HostsFileIsCreatedPrivate) {
  TQueueFixture f;
  struct stat st {};
  // Nothing in the fixture writes hosts.conf, so its presence and its mode both come from building
  // the engine.
  ASSERT_EQ(stat((f.dir / "hosts.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(TQueueThread, ScheduledPassNeedsQueueAlways) {
  TQueueFixture f;
  WriteAll(f.dir / "mail.conf", "ServerName=mx.here.test\r\nDomain=here.test\r\nQueueAlways=0\r\n");
  TMail off(&f.life, &f.log, f.dir.Path(), "Pelmar", "1.0", f.dir / "mail.conf", nullptr, nullptr);
  f.Add("1799998000a0.000", "new@nowhere.test", 0);
  TQueueThread queue(off, [] { return kNow; });
  queue.QueueCron();
  queue.QueueCheck();  // no request and QueueAlways off: nothing either
  EXPECT_EQ(f.List(off.GetQueue()).size(), 1u);
}

}  // namespace
}  // namespace pelmar
