/*
 * Tests the reports that go back when a message can't be delivered, from building one to finding
 * it a taker. TEngine lays out settings, users and aliases in a temporary directory, and Failed
 * gives the record of the undeliverable message. MakeReturnMail writes the report to a file and
 * hands back its path; SendReturnMail then moves it to the sender's mailbox, the queue or the
 * postmaster, and the file is gone afterwards even when it reports 0. Messages reads the boxes
 * back. A report kept in the queue for the postmaster is tried again through DeliverKeptReturn.
 */
#include "mail/returnmail.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "foundation/tempdir.h"
#include "mail/mail.h"

namespace pelmar {
namespace {

using testing::ReadAll;
using testing::TTempDir;
using testing::WriteAll;

// The doubled dot shows that the message is copied into the report as stored, without undoing SMTP
// dot stuffing.
const char kFailed[] = "Subject: hello\r\n\r\n..a stuffed line\r\nbody\r\n";

// A stopped engine over a data directory with the users alice and postmaster
// (or without postmaster) in the domain here.test.
struct TEngine {
  explicit TEngine(const std::string& extraConf = "", bool postmaster = true,
                   const std::string& aliases = "") {
    // extraConf is appended as raw text, so a caller ends each setting with CRLF itself.
    WriteAll(dir / "mail.conf", "ServerName=mx.here.test\r\nDomain=here.test\r\n" + extraConf);
    WriteAll(dir / "aliases.conf", aliases);
    WriteAll(dir / "blocker", "");  // a file where a folder would be needed
    const std::string password = "\tStr0ng-Passw0rd\r\n";
    // The order matters: alice comes first, so she is the first user whether or not postmaster
    // follows.
    WriteAll(dir / "user.conf", "alice" + password + (postmaster ? "postmaster" + password : ""));
    WriteAll(dir / "failed", kFailed);
    mail = std::make_unique<TMail>(&life, &log, dir.Path(), "Pelmar", "1.0", dir / "mail.conf",
                                   nullptr, nullptr);
  }

  // The client name, address and time given here reappear in the first part of the report. A
  // nonzero bounce says that the failed message was itself a report.
  TDf Failed(const std::string& from, int bounce = 0) {
    TDf df = TDf::Create(from, "bob@there.test", "client.here.test", "127.0.0.9",
                         "Mon, 5 Jan 2026 09:03:07 +0900");
    df.Bounce = bounce;
    return df;
  }

  // Every message of a box: (record, text).
  std::vector<std::pair<TDf, std::string>> Messages(const std::string& box) {
    std::vector<std::pair<TDf, std::string>> out;
    TOneBox* b = mail->Boxes().FindBox(box);
    // A missing box fails the test instead of passing for an empty one, since several tests expect
    // an empty result. ASSERT macros can't be used here because the function returns a value.
    if (!b) {
      ADD_FAILURE() << "no box " << box;
      return out;
    }
    std::vector<TMList> list;
    b->GetMList(list, true);
    for (const TMList& m : list) {
      std::string path;
      b->MailPath(m.Base, path);
      out.emplace_back(m.Df, ReadAll(path));
    }
    return out;
  }

  // The log and the engine hold pointers to members declared above them. Members are destroyed in
  // reverse order, so mail goes first, while the directory, log and lifetime still exist.
  TLifetime life;
  TLog log{&life, nullptr};
  TTempDir dir;
  std::unique_ptr<TMail> mail;
};

// Each entry becomes one line ending in CRLF; the empty last one gives the blank line before the
// second boundary.
const std::vector<std::string> kTranscript = {"    --- first ---", "<bob@there.test>", ""};

TEST(MakeReturnMail, LayoutByteForByte) {
  TEngine e;
  EXPECT_EQ(MailerDaemon(*e.mail), "MAILER-DAEMON@mx.here.test");
  std::string path;
  ASSERT_TRUE(
      MakeReturnMail(*e.mail, e.Failed("alice@here.test"), kTranscript, path, e.dir / "failed"));
  // The whole text is compared, so any change in header order or spacing shows. The failed message
  // already ends in CRLF, and the closing boundary follows it with no blank line between.
  EXPECT_EQ(ReadAll(path),
            "From: Mail Delivery Subsystem <MAILER-DAEMON@mx.here.test>\r\n"
            "To: alice@here.test\r\n"
            "Subject: Returned mail: see transcript for details\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed;\r\n"
            " boundary=\"Pelmar-Boundary\"\r\n"
            "\r\n"
            "--Pelmar-Boundary\r\n"
            "\r\n"
            "The original message was received at Mon, 5 Jan 2026 09:03:07 +0900\r\n"
            "from client.here.test[127.0.0.9]\r\n"
            "\r\n"
            "    --- first ---\r\n"
            "<bob@there.test>\r\n"
            "\r\n"
            "--Pelmar-Boundary\r\n"
            "Content-Type: message/rfc822\r\n"
            "\r\n"
            "Subject: hello\r\n"
            "\r\n"
            "..a stuffed line\r\n"
            "body\r\n"
            "--Pelmar-Boundary--\r\n");
  // The report is never handed to SendReturnMail here, so the test has to remove the file itself.
  unlink(path.c_str());
}

TEST(MakeReturnMail, FailsWhenStoppedOrTheMessageIsMissing) {
  TEngine e;
  std::string path;
  EXPECT_FALSE(MakeReturnMail(*e.mail, e.Failed("a@b"), kTranscript, path, e.dir / "missing"));
  EXPECT_NE(access((e.dir / "missing").c_str(), F_OK), 0);  // not created by the attempt
  // Stopping comes after the first attempt, so that one fails for the missing message alone. The
  // second has a readable message and fails only because of the stop.
  e.life.Stop();
  EXPECT_FALSE(MakeReturnMail(*e.mail, e.Failed("a@b"), kTranscript, path, e.dir / "failed"));
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // the incomplete file is gone
}

TEST(SendReturnMail, LocalSenderGetsItStampedInTheMailbox) {
  TEngine e;
  std::string path;
  TDf failed = e.Failed("alice@here.test");
  ASSERT_TRUE(MakeReturnMail(*e.mail, failed, kTranscript, path, e.dir / "failed"));
  EXPECT_EQ(SendReturnMail(*e.mail, 1, failed, path), 1);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  auto inbox = e.Messages("alice");
  ASSERT_EQ(inbox.size(), 1u);
  // The envelope sender is empty while the From header in the text still names MAILER-DAEMON; the
  // two are set independently.
  EXPECT_EQ(inbox[0].first.From, "");  // the null sender of a delivery report
  EXPECT_EQ(inbox[0].first.Bounce, 1);
  EXPECT_EQ(inbox[0].first.Status, TStatus::kReady);
  const std::string& text = inbox[0].second;
  EXPECT_NE(text.find("From: Mail Delivery Subsystem <MAILER-DAEMON@mx.here.test>"),
            std::string::npos);
  // Neither header is in the layout MakeReturnMail writes, so finding them proves that delivery to
  // a mailbox added them.
  EXPECT_NE(text.find("Message-ID:"), std::string::npos);
  EXPECT_NE(text.find("Received:"), std::string::npos);
  EXPECT_TRUE(e.Messages("postmaster").empty());
}

TEST(SendReturnMail, RemoteSenderGetsItThroughTheQueueMarkedAsBounce) {
  TEngine e("ErrorFrom=bounces@here.test\r\n");
  std::string path;
  TDf failed = e.Failed("carol@remote.test");
  ASSERT_TRUE(MakeReturnMail(*e.mail, failed, kTranscript, path, e.dir / "failed"));
  SendReturnMail(*e.mail, 1, failed, path);
  auto queue = e.Messages(TMail::kQueueName);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].first.To, "carol@remote.test");
  EXPECT_EQ(queue[0].first.From, "bounces@here.test");  // ErrorFrom is the envelope sender
  // The mark keeps reports from looping: should this one fail too, its own report goes to the
  // postmaster and not to carol again, as the next test shows.
  EXPECT_EQ(queue[0].first.Bounce, 1);
  // ErrorFrom changes the envelope only; the visible From header stays MAILER-DAEMON.
  EXPECT_NE(queue[0].second.find("From: Mail Delivery Subsystem <MAILER-DAEMON@mx.here.test>"),
            std::string::npos);
}

TEST(SendReturnMail, BounceOfABounceAndUnknownSendersGoToThePostmaster) {
  struct Case {
    const char* from;
    // Three reasons not to answer the sender: the failed message was a report, it has no sender
    // address, or the sender is in the local domain but no such user exists.
    int bounce;
  } cases[] = {{"carol@remote.test", 1}, {"", 0}, {"nobody@here.test", 0}};
  for (const Case& c : cases) {
    // A new engine for each case, so that exactly one message is expected in the postmaster's box
    // every time.
    TEngine e("ErrorFrom=bounces@here.test\r\n");
    std::string path;
    TDf failed = e.Failed(c.from, c.bounce);
    ASSERT_TRUE(MakeReturnMail(*e.mail, failed, kTranscript, path, e.dir / "failed"));
    EXPECT_EQ(SendReturnMail(*e.mail, 1, failed, path), 1);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << c.from;
    auto postmaster = e.Messages("postmaster");
    ASSERT_EQ(postmaster.size(), 1u) << c.from;
    // Unlike the report to a remote sender, this one ignores ErrorFrom and isn't marked as a
    // bounce.
    EXPECT_EQ(postmaster[0].first.From, "MAILER-DAEMON@mx.here.test") << c.from;
    EXPECT_EQ(postmaster[0].first.Bounce, 0) << c.from;
    EXPECT_TRUE(e.Messages(TMail::kQueueName).empty()) << c.from;
  }
}

// Without a user or alias of that name the postmaster is the first user.
TEST(SendReturnMail, WithoutPostmasterUserTheFirstUserGetsIt) {
  TEngine e("", false);
  std::string path;
  // Bounce 1 sends the report the postmaster's way; with 0 a remote sender such as carol would get
  // it through the queue.
  TDf failed = e.Failed("carol@remote.test", 1);
  ASSERT_TRUE(MakeReturnMail(*e.mail, failed, kTranscript, path, e.dir / "failed"));
  EXPECT_EQ(SendReturnMail(*e.mail, 1, failed, path), 1);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  auto inbox = e.Messages("alice");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].first.To, "ALICE");  // as for every alias of a user
  EXPECT_TRUE(e.Messages(TMail::kQueueName).empty());
}

// A return nobody can take waits in the queue for the postmaster, says so,
// and is delivered by a later attempt once the postmaster can be reached.
TEST(SendReturnMail, UndeliverableReturnIsKeptInTheQueueUntilThePostmasterIsReached) {
  TEngine probe;  // only for its "blocker", a file whose path the settings can name
  // The alias must be known before the engine under test is built, hence the second directory. No
  // file can be created below "blocker" while that is a regular file, so delivery to this box
  // fails.
  const std::string box = probe.dir / "blocker/postmaster.mbox";
  TEngine e("", false, "postmaster: " + box + "\r\n");
  std::string path;
  TDf failed = e.Failed("carol@remote.test", 1);
  ASSERT_TRUE(MakeReturnMail(*e.mail, failed, kTranscript, path, e.dir / "failed"));
  // Saved now because SendReturnMail removes the file; the queued copy and the final box are both
  // compared with it.
  const std::string made = ReadAll(path);
  EXPECT_EQ(SendReturnMail(*e.mail, 1, failed, path), 1);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  TOneBox* queue = e.mail->GetQueue();
  std::vector<TMList> kept;
  queue->GetMList(kept, true);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Df.Status, TStatus::kReady);
  EXPECT_EQ(kept[0].Df.To, "postmaster");
  EXPECT_EQ(kept[0].Df.From, "MAILER-DAEMON@mx.here.test");
  // Marked as a bounce, although a report that reaches the postmaster directly carries 0.
  EXPECT_EQ(kept[0].Df.Bounce, 1);
  // The record now names only the postmaster and MAILER-DAEMON, so the error text is where the
  // original sender can still be read.
  EXPECT_EQ(queue->LastError(kept[0].Base),
            "return mail that nobody could take, kept for the postmaster <carol@remote.test>");
  std::string text;
  ASSERT_TRUE(queue->MailPath(kept[0].Base, text));
  EXPECT_EQ(ReadAll(text), made);

  EXPECT_FALSE(DeliverKeptReturn(*e.mail, 1, *queue, kept[0]));
  std::vector<TMList> still;
  // Read again because the failed attempt changed the stored record: Tries is now 1, while the
  // error text stays the same.
  queue->GetMList(still, false);
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].Df.Tries, 1);
  EXPECT_EQ(queue->LastError(still[0].Base),
            "return mail that nobody could take, kept for the postmaster <carol@remote.test>");

  // With the file gone, a folder of that name can take its place. The test doesn't create it, so
  // the delivery has to.
  unlink((probe.dir / "blocker").c_str());
  EXPECT_TRUE(DeliverKeptReturn(*e.mail, 1, *queue, still[0]));
  EXPECT_TRUE(e.Messages(TMail::kQueueName).empty());
  EXPECT_EQ(ReadAll(box), made);  // appended as it is
}

TEST(SendReturnMail, AReturnNoBoxCanHoldIsReportedToTheCaller) {
  TEngine probe;
  // The / operator binds tighter than +, so the path is joined first, with the CRLF as its tail,
  // and the setting name is put in front. Queue and postmaster box both lie below the blocking
  // file, which leaves the report no place to go.
  TEngine e("QueueDir=" + probe.dir / "blocker/q\r\n", false,
            "postmaster: " + probe.dir / "blocker/pm\r\n");
  std::string path;
  TDf failed = e.Failed("carol@remote.test", 1);
  ASSERT_TRUE(MakeReturnMail(*e.mail, failed, kTranscript, path, e.dir / "failed"));
  // The file is removed in this case as well, so the 0 is what tells the caller that the report is
  // lost.
  EXPECT_EQ(SendReturnMail(*e.mail, 1, failed, path), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace pelmar
