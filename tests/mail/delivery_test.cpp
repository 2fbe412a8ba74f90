// Local delivery: stamped copies byte for byte, all copies of a message
// committed together or none, aliases to files, users and the queue, and
// appends to one file serialised.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "mail/enginetest.h"
#include "mail/delivery.h"
#include "mail/mail.h"

namespace pelmar {
namespace {

using pelmar::testing::ReadAll;
using test::Sjis;

// Sends messages through the delivery of a running engine and checks what reaches the boxes, the
// queue, plain files and the log. A test first writes the configuration it needs, then calls
// Start, which makes `mail` usable, then writes a message file and hands its path to Deliver.
// Afterwards it lists the boxes with All, reads stored copies with Text and looks for log lines
// with Logged. The data directory outlives a further Start, so tests that start the engine
// repeatedly remove the stored mail between rounds.
const char kDate[] = "Tue, 22 Dec 2026 10:00:00 +0000";

// Joins the engine fixture to the test class. The domain set in Conf makes example.com local, so
// its addresses need a user or an alias, while addresses at remote.example go to the queue.
class DeliveryTest : public ::testing::Test, public test::TEngineFixture {
 protected:
  // Writes the files but does not start the engine, so that a test can still add aliases or
  // settings before it calls Start.
  void SetUp() override {
    Write("user.conf", "alice\tSecret1!\nbob\tSecret1!\n");
    Conf("");
  }
  // Replaces mail.conf as a whole: settings from an earlier call are gone, and `extra` has to
  // bring its own line ends.
  void Conf(const std::string& extra) {
    Write("mail.conf", "Domain=example.com\nServerName=mx.example.com\n" + extra);
  }
  // All values but the recipient are fixed, the date included, so that stamped copies can be
  // compared byte for byte and log lines word for word.
  TDf Envelope(const std::string& to) {
    return TDf::Create("sender@remote.example", to, "client.example", "127.0.0.1", kDate);
  }
  // Makes one envelope for each recipient, in the order given, all for the same message. `source`
  // is the path of the message file, not its text.
  TSaveResult Deliver(const std::vector<std::string>& recipients, const std::string& source) {
    std::vector<TDf> envelopes;
    for (const std::string& to : recipients) envelopes.push_back(Envelope(to));
    return mail->Delivery().DeliverMessage(0, envelopes, source, true);
  }
  // Every message in the box, whatever its status.
  std::vector<TMList> All(TOneBox* box) {
    std::vector<TMList> list;
    // The `true` includes copies that are not ready yet, so an empty list means that no copy is
    // left at all, not merely none that is visible.
    box->GetMList(list, true);
    return list;
  }
  std::string Text(TOneBox* box, const TMList& entry) {
    std::string path;
    // EXPECT is used because ASSERT macros need a function returning void; a failure is recorded
    // and the reading goes on.
    EXPECT_TRUE(box->MailPath(entry.Base, path));
    return ReadAll(path);
  }
  static std::string Fixture(const std::string& name) {
    return ReadAll(std::string(PELMAR_TEST_DATA) + "/" + name);
  }
};

TEST_F(DeliveryTest, StampedCopiesAreByteExact) {
  struct {
    const char* label;
    const char* received;
    const char* input;
    const char* to;
    const char* expected;
  } cases[] = {
      {"own headers, user box", "from $h ([$a]) by mx", "own_headers.eml", "alice@example.com",
       "own_headers.user.expected"},
      {"own headers, queue", "from $h ([$a]) by mx", "own_headers.eml", "x@remote.example",
       "own_headers.queue.expected"},
      {"no empty line after the header", "from $h ([$a]) by mx", "no_header_end.eml",
       "alice@example.com", "no_header_end.user.expected"},
      {"long Received line folded", "from $h ([$a]) by $s with SMTP for <$t>; $d",
       "no_header_end.eml", "x@remote.example", "long_received.queue.expected"},
  };
  // The template is part of mail.conf, so each case writes the file anew and starts the engine
  // again. The stored size must count the stamped text, not the input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Conf(std::string("Received=\"") + c.received + "\"\n");
    Start();
    ASSERT_EQ(Deliver({c.to}, std::string(PELMAR_TEST_DATA) + "/" + c.input), TSaveResult::kSaved);
    TOneBox* box = mail->GetBox(c.to);
    std::vector<TMList> list = All(box);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Df.Status, TStatus::kReady);
    std::string expected = Fixture(c.expected);
    size_t at = expected.find("{LONGID}");
    // The identifier differs from run to run, so the expected file holds the 8 characters
    // "{LONGID}" in its place, and the one given to this copy is put in before the comparison.
    if (at != std::string::npos) expected.replace(at, 8, list[0].Df.Id);
    std::string text = Text(box, list[0]);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(list[0].Df.Size, static_cast<int>(text.size()));
    // Two cases go to alice and two to the queue; a copy left behind would make the next count 2
    // instead of 1.
    box->DeleteMail(list[0].Base);
  }
}

TEST_F(DeliveryTest, IdentifiersOfAStampedCopy) {
  Start();
  Write("msg", "Subject: s\r\n\r\nb\r\n");
  ASSERT_EQ(Deliver({"alice@example.com"}, dir / "msg"), TSaveResult::kSaved);
  std::vector<TMList> list = All(mail->GetBox("alice"));
  ASSERT_EQ(list.size(), 1u);
  const TDf& df = list[0].Df;
  EXPECT_TRUE(std::regex_match(df.Id, std::regex("pel[0-9A-F]{5,}\\$[0-9]+\\$[0-9a-f]{5,}")))
      << df.Id;
  // A long header line may be folded at a place that depends on the identifiers. Each CR LF and
  // blank becomes one blank again, so the text can be searched as a single line.
  std::string text =
      std::regex_replace(Text(mail->GetBox("alice"), list[0]), std::regex("\r\n "), " ");
  EXPECT_NE(text.find(" with SMTP id " + df.ShortId() + " for <alice@example.com>;"),
            std::string::npos)
      << text;
  // The message has no Message-ID of its own, so it gets one made of the copy's identifier and the
  // ServerName from mail.conf.
  EXPECT_NE(text.find("Message-ID: <" + df.Id + "@mx.example.com>\r\n"), std::string::npos);
}

TEST_F(DeliveryTest, UnknownSecondRecipientLeavesNoCopy) {
  Start();
  Write("msg", "Subject: s\r\n\r\nb\r\n");
  // The valid recipient comes first, so that a copy made for alice before the failure would show.
  EXPECT_EQ(Deliver({"alice@example.com", "nobody@example.com"}, dir / "msg"), TSaveResult::kError);
  EXPECT_TRUE(All(mail->GetBox("alice")).empty());
  EXPECT_TRUE(
      Logged(Sjis("MAIL-SAVE ERROR nobody@example.com は、ローカルユーザではありません。")));
  std::error_code ignored;
  // Looks at the directory itself, since files no list shows could also remain. With the error
  // code, a directory that was never made counts as empty instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "mbox/alice", ignored))
    ADD_FAILURE() << "left behind: " << entry.path();
}

TEST_F(DeliveryTest, BusyBoxGivesMinusOneAndNoCopyAnywhere) {
  Start();
  Write("msg", "Subject: s\r\n\r\nb\r\n");
  TOneBox* alice = mail->GetBox("alice");
  // Keeps the wait short: the test itself holds the lock for the whole delivery, so more tries
  // could not succeed.
  alice->SetLockTries(3);
  ASSERT_TRUE(alice->BoxLock(true));
  // bob is named first and his box is free, which shows that a busy box later in the list also
  // takes back the copies before it.
  EXPECT_EQ(Deliver({"bob@example.com", "alice@example.com"}, dir / "msg"), TSaveResult::kBusy);
  alice->BoxLock(false);
  EXPECT_TRUE(All(mail->GetBox("bob")).empty());
  EXPECT_TRUE(All(alice).empty());
}

// "postmaster" and "abuse" reach somebody however the files are set up.
TEST_F(DeliveryTest, PostmasterAndAbuseAlwaysReachSomebody) {
  struct {
    const char* label;
    const char* users;
    const char* aliases;
    const char* conf;
    const char* postmaster;  // the box each one reaches
    const char* abuse;
  } cases[] = {
      {"first user", "alice\tSecret1!\nbob\tSecret1!\n", "", "", "alice", "alice"},
      {"first enabled user", "#alice\tSecret1!\nbob\tSecret1!\n", "", "", "bob", "bob"},
      {"named by the setting", "alice\tSecret1!\nbob\tSecret1!\n", "", "Postmaster=BOB\n", "bob",
       "bob"},
      {"setting naming nobody", "alice\tSecret1!\n", "", "Postmaster=nobody\n", "alice", "alice"},
      {"a user of that name", "alice\tSecret1!\npostmaster\tSecret1!\n", "", "", "postmaster",
       "alice"},
      {"an alias of that name", "alice\tSecret1!\nbob\tSecret1!\n", "Abuse: bob\n", "", "alice",
       "bob"},
      {"no user", "", "", "", "postmaster", "abuse"},
  };
  Write("msg", "Subject: s\r\n\r\nb\r\n");
  // Each case writes all three configuration files and starts again. The table covers the order of
  // choice: a user or alias of the name itself, then the user named by Postmaster, then the first
  // enabled user, and with no user at all a box of that name.
  for (const auto& c : cases) {
    Write("user.conf", c.users);
    Write("aliases.conf", c.aliases);
    Conf(c.conf);
    Start();
    // The two spellings also show that a bare name and one at localhost are both local, and that
    // upper case makes no difference.
    for (const char* to : {"postmaster", "Abuse@localhost"})
      EXPECT_EQ(Deliver({to}, dir / "msg"), TSaveResult::kSaved) << c.label << ": " << to;
    TOneBox* postmaster = mail->Boxes().FindBox(c.postmaster);
    TOneBox* abuse = mail->Boxes().FindBox(c.abuse);
    ASSERT_TRUE(postmaster && abuse) << c.label;
    // Two messages were sent. If both names lead to one box, as with "first user", it holds 2;
    // otherwise, as with "a user of that name", each box holds 1.
    EXPECT_EQ(All(postmaster).size(), postmaster == abuse ? 2u : 1u) << c.label;
    EXPECT_EQ(All(abuse).size(), postmaster == abuse ? 2u : 1u) << c.label;
    // A box of its own takes no login.
    if (std::string(c.users).empty()) {
      EXPECT_EQ(postmaster->Pass(), "no");
    }
    // Clears the stored mail so that the counts of the next case, and of the part after the loop,
    // start from zero.
    std::filesystem::remove_all(dir / "mbox");
  }
  // This line comes from the case "setting naming nobody"; the log lines are still there after the
  // later starts.
  EXPECT_TRUE(Logged("MAIL-SERVER ERROR Postmaster=nobody names no user"));

  // Once there is a user, the mail of the box postmaster had before stays
  // in view, and new mail goes to the user.
  Write("user.conf", "");
  Start();
  ASSERT_EQ(Deliver({"postmaster"}, dir / "msg"), TSaveResult::kSaved);
  Write("user.conf", "alice\tSecret1!\n");
  Start();
  ASSERT_EQ(Deliver({"postmaster"}, dir / "msg"), TSaveResult::kSaved);
  EXPECT_EQ(All(mail->Boxes().FindBox("postmaster")).size(), 1u);
  EXPECT_EQ(All(mail->GetBox("alice")).size(), 1u);
  EXPECT_EQ(mail->Boxes().FindBox("abuse"), nullptr);  // it never held anything
}

TEST_F(DeliveryTest, AliasDeliversToFileUserAndQueue) {
  // Neither directory of this path exists yet, so the delivery has to make them.
  std::string archive = dir / "archive/sub/list.mbox";
  Write("aliases.conf", "list: " + archive + ", alice, x@remote.example, |/bin/prog\n");
  Start();
  Write("msg", "Subject: to the list\r\n\r\nbody\r\n");
  ASSERT_EQ(Deliver({"List@example.com"}, dir / "msg"), TSaveResult::kSaved);

  // A file gets the message exactly as it came, without the stamp that copies in boxes receive.
  EXPECT_EQ(ReadAll(archive), ReadAll(dir / "msg"));
  std::vector<TMList> user = All(mail->GetBox("alice"));
  ASSERT_EQ(user.size(), 1u);
  // The copy carries the member as its recipient, in the alias table's upper case, not the list
  // address the message was sent to.
  EXPECT_EQ(user[0].Df.To, "ALICE");
  EXPECT_EQ(user[0].Df.Status, TStatus::kReady);
  std::vector<TMList> queued = All(mail->GetQueue());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].Df.To, "x@remote.example");
  EXPECT_TRUE(Logged("MAIL-SERVER Aliases List@example.com -> ALICE"));
  // The line gives the list address as the recipient and the file in parentheses; the identifier
  // is empty and the size 0.
  EXPECT_TRUE(
      Logged("APPEND host=client.example[127.0.0.1] from=<sender@remote.example> "
             "to=<List@example.com> id= size=0 state=seccess (" +
             archive + ")"));
}

TEST_F(DeliveryTest, AliasErrors) {
  // No directory can be made under /proc, so the append fails whatever rights the test runs with.
  // alice stands before the file, so her copy must be withdrawn.
  Write("aliases.conf",
        "progs: |/bin/one,|/bin/two\n"
        "bad: alice,/proc/pelmar-none/file\n");
  Start();
  Write("msg", "Subject: s\r\n\r\nb\r\n");
  // Programs deliver nothing: the message would be stored nowhere.
  EXPECT_EQ(Deliver({"progs@example.com"}, dir / "msg"), TSaveResult::kError);
  EXPECT_TRUE(Logged("MAIL-SAVE ERROR progs@example.com has no member to deliver to"));
  EXPECT_EQ(Deliver({"bad@example.com"}, dir / "msg"), TSaveResult::kError);
  EXPECT_TRUE(Logged("state=error (/proc/pelmar-none/file)"));
  EXPECT_TRUE(All(mail->GetBox("alice")).empty());
}

// A file member needs a directory besides the root: "/name" gives the
// APPEND "error" line and -3, and nothing is written at the root. The
// recipient check knows it beforehand.
TEST_F(DeliveryTest, FileMemberWithoutDirectoryIsAnError) {
  // The process number keeps test runs at the same time from meeting in one name at the root.
  const std::string name = "pelmar-append-" + std::to_string(::getpid());
  for (const std::string& member : {"/" + name, "//" + name}) {
    // A CP932 comment and CR LF, as the file is stored.
    Write("aliases.conf", "# \x83\x8a\x83\x58\x83\x67\r\nlist: " + member + ",alice\r\n");
    Start();
    // One such file member is enough to refuse the whole list, although alice alone could be
    // delivered to.
    EXPECT_FALSE(mail->Delivery().Deliverable("list@example.com")) << member;
    // The member comes back as written, both slashes of "//" included; an address with nothing to
    // refuse gives nullopt.
    EXPECT_EQ(mail->Delivery().RefusedMember("list@example.com"), member);
    EXPECT_EQ(mail->Delivery().RefusedMember("alice@example.com"), std::nullopt);
    Write("msg", "Subject: s\r\n\r\nb\r\n");
    EXPECT_EQ(Deliver({"list@example.com"}, dir / "msg"), TSaveResult::kError) << member;
    std::error_code ignored;
    EXPECT_FALSE(std::filesystem::exists("/" + name, ignored)) << member;
    // Clears up if the check above failed, so that a file at the root does not spoil the second
    // round or a later run.
    std::filesystem::remove("/" + name, ignored);
    EXPECT_TRUE(Logged("state=error (" + member + ")")) << member;
    EXPECT_TRUE(All(mail->GetBox("alice")).empty()) << member;
  }
}

TEST_F(DeliveryTest, AliasOfDroppedMembersReachesNothing) {
  Write("aliases.conf",
        "ghosts: nobody, noone@example.com\n"
        "progs: |/bin/one\n"
        "mixed: |/bin/one, bob\n"
        "empty:\n");
  Start();
  struct {
    const char* address;
    bool deliverable;
  } cases[] = {
      {"ghosts@example.com", false}, {"progs", false}, {"empty@example.com", false},
      {"mixed@example.com", true},   {"alice", true},  {"nobody@example.com", false},
      {"x@remote.example", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mail->Delivery().Deliverable(c.address), c.deliverable) << c.address;
  Write("msg", "Subject: s\r\n\r\nb\r\n");
  // The delivery fails as a whole, so the good recipient gets nothing either.
  EXPECT_EQ(Deliver({"alice@example.com", "ghosts@example.com"}, dir / "msg"), TSaveResult::kError);
  EXPECT_TRUE(All(mail->GetBox("alice")).empty());
}

TEST_F(DeliveryTest, OneCopyPerBoxAddressAndFileHoweverOftenNamed) {
  std::string archive = dir / "archive.mbox";
  Write("aliases.conf", "team: alice, bob, x@remote.example, " + archive +
                            "\n"
                            "again: ALICE, " +
                            archive + ", X@Remote.Example\n");
  Start();
  Write("msg", "Subject: s\r\n\r\nb\r\n");
  std::vector<std::string> recipients(300, "alice@example.com");
  // These reach the same targets by other ways: other case, a dot after the domain, two aliases
  // that overlap, and one recipient holding several addresses parted by semicolons.
  recipients.insert(recipients.end(),
                    {"ALICE", "alice@EXAMPLE.COM.", "team@example.com", "again", "bob",
                     "x@remote.example;y@remote.example;x@remote.example", "Y@REMOTE.example"});
  ASSERT_EQ(Deliver(recipients, dir / "msg"), TSaveResult::kSaved);
  std::vector<TMList> alice = All(mail->GetBox("alice"));
  ASSERT_EQ(alice.size(), 1u);
  // The first recipient that led to the box gives the copy its address, so neither "ALICE" nor a
  // member of team shows here.
  EXPECT_EQ(alice[0].Df.To, "alice@example.com");
  EXPECT_EQ(All(mail->GetBox("bob")).size(), 1u);
  std::set<std::string> queued;
  for (const TMList& entry : All(mail->GetQueue())) queued.insert(entry.Df.To);
  EXPECT_EQ(queued, (std::set<std::string>{"x@remote.example", "y@remote.example"}));
  // Both aliases name the archive; a second append would double its content.
  EXPECT_EQ(ReadAll(archive), ReadAll(dir / "msg"));
}

// The copies saved for the recipients of one message are ready together
// once committed; copies nobody commits go with their owner.
TEST_F(DeliveryTest, SavedCopiesAreCommittedTogetherOrGo) {
  Start();
  Write("msg", "Subject: s\r\n\r\nb\r\n");
  std::vector<TMList> ready;
  {
    TSavedCopies saved;
    ASSERT_EQ(
        mail->Delivery().LocalDelivery(0, Envelope("alice@example.com"), saved, dir / "msg", true),
        TSaveResult::kSaved);
    ASSERT_EQ(
        mail->Delivery().LocalDelivery(0, Envelope("bob@example.com"), saved, dir / "msg", true),
        TSaveResult::kSaved);
    ASSERT_EQ(saved.Copies().size(), 2u);
    EXPECT_EQ(saved.Copies()[0].Box, mail->GetBox("alice"));
    // With `false` only ready messages count, and the result is their number: both copies exist by
    // now but stay out of view until the commit.
    EXPECT_EQ(mail->GetBox("alice")->GetMList(ready, false), 0);  // not yet committed
    EXPECT_TRUE(mail->Delivery().CommitSaved(saved));
    // The commit empties the owner, so its destructor at the end of this block has nothing left to
    // remove; the counts after the block confirm it.
    EXPECT_TRUE(saved.Empty());
  }
  EXPECT_EQ(All(mail->GetBox("alice")).size(), 1u);
  EXPECT_EQ(All(mail->GetBox("bob")).size(), 1u);
  {
    // Here the block ends without a commit, so the destructor takes the copy away and alice still
    // has 1 message, not 2.
    TSavedCopies saved;
    ASSERT_EQ(
        mail->Delivery().LocalDelivery(0, Envelope("alice@example.com"), saved, dir / "msg", true),
        TSaveResult::kSaved);
  }
  EXPECT_EQ(All(mail->GetBox("alice")).size(), 1u);
}

TEST_F(DeliveryTest, AppendsToOneFileNeverInterleave) {
  Start();
  constexpr int kThreads = 8, kEach = 10, kSize = 100000;
  // Each thread's message is a single letter repeated, 'a' for thread 0 up to 'h' for thread 7, so
  // a mixture of two messages can be seen in the bytes.
  for (int t = 0; t < kThreads; ++t)
    Write("m" + std::to_string(t), std::string(kSize, static_cast<char>('a' + t)));
  std::string target = dir / "shared.mbox";
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(mail->Delivery().AppendToFile(0, Envelope("x"), dir / ("m" + std::to_string(t)),
                                                  target));
    });
  // All appends must have ended before the file is read. It then holds 8 * 10 * 100000 = 8000000
  // bytes if none was lost.
  for (auto& thread : threads) thread.join();
  std::string all = ReadAll(target);
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach * kSize));
  // Steps from message to message; the first different letter may come no earlier than the next
  // multiple of kSize. Equal neighbours simply run on, and at the end the search gives npos, which
  // is larger than any position.
  for (size_t at = 0; at < all.size(); at += kSize)
    EXPECT_GE(all.find_first_not_of(all[at], at), at + kSize) << "torn message at " << at;
}

}  // namespace
}  // namespace pelmar
