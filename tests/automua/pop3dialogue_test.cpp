// The POP3 client dialogue as a table: the lines a server sends, the
// commands the client answers with, what ends up in the local mailbox and
// what is deleted on the server for each action.
#include "automua/pop3dialogue.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "automua/automualist.h"
#include "automua/uiddb.h"
#include "mail/delivery.h"
#include "mail/enginetest.h"
#include "store/tmp.h"

namespace pelmar {
namespace {

using pelmar::testing::ReadAll;
using pelmar::testing::WriteAll;

// The one moment at which these sessions run. The dialogue reads it through its clock argument and
// stamps newly fetched UIDs with it, so a record of 1799990000 was first seen 10000 seconds
// earlier.
constexpr long long kNow = 1'800'000'000;

// One row of the table. Designated initializers must follow the order of these fields, and a field
// that a row leaves out takes the default here: a kKeep session on port 110 that succeeds.
struct TDialogueCase {
  const char* label = "";
  int action = TOneAutoMua::kKeep;
  // Counts minutes: with 60 the limit is 3600 seconds, so a record 4000 seconds old is deleted and
  // one 3000 seconds old stays. With 0, kKeep deletes nothing, however old the record is.
  int keep = 0;
  // Empty means that no file is written before the session, not that an empty one exists.
  std::string store = {};                // UID file before the session
  std::vector<std::string> local = {};   // Ids of messages already in alice's box
  std::vector<std::string> server = {};  // every line the server sends, in order
  std::vector<std::string> sent = {};    // commands as the trace shows them
  // 1 needs the session to run up to the +OK for QUIT. A refused greeting, PASS, RETR or QUIT
  // leaves 0, while a refused UIDL can still end in 1 by way of LIST.
  int result = 1;
  // Compared in the order the box lists them. The Id is the UID from the listing unless the
  // message has an X-UIDL header, whose first value then wins. After the fallback to LIST there is
  // no UID and the Id is empty.
  std::vector<std::string> stored = {};  // Ids of alice's messages afterwards
  // Checked only when result is 1. It holds the UID from the listing even where the stored message
  // took its Id from X-UIDL, because the next listing will show the server's UID again.
  std::string storeAfter = {};           // UID file after a successful session
  std::string logged = {};               // a text the log must hold
  int port = 110;
};

// GoogleTest finds this function by its name and argument type; without it a failing row would be
// printed as raw bytes.
void PrintTo(const TDialogueCase& c, std::ostream* out) { *out << c.label; }

std::vector<std::string> Lines(std::initializer_list<std::vector<std::string>> groups) {
  std::vector<std::string> out;
  for (const auto& group : groups) out.insert(out.end(), group.begin(), group.end());
  return out;
}

// The greeting and the answers to USER and PASS. Each +OK draws the next command of kLoginSent, so
// whatever follows these three lines in a row is already the answer to UIDL.
const std::vector<std::string> kLogin = {"+OK ready", "+OK", "+OK"};
const std::vector<std::string> kLoginSent = {"USER bob", "PASS ********", "UIDL"};

// Sent({}) stands for a session that ended after UIDL without a QUIT.
std::vector<std::string> Sent(std::initializer_list<std::string> more) {
  std::vector<std::string> out = kLoginSent;
  out.insert(out.end(), more);
  return out;
}

// The whole answer to one RETR. The final dot completes the message, so the dialogue delivers it
// and sends its next command.
std::vector<std::string> Message(const std::string& subject) {
  return {"+OK", "Subject: " + subject, "", "body", "."};
}

// Here bob is the login at the POP3 server and alice the local user whose box receives the mail.
class Pop3DialogueTest : public ::testing::TestWithParam<TDialogueCase>,
                         public test::TEngineFixture {
 protected:
  void SetUp() override {
    Write("mail.conf", "Domain=example.com\nServerName=mx.example.com\n");
    Write("user.conf", "alice\tSecret1!\nbob\tSecret1!\n");
    Start();
  }
  TOneBox* Alice() { return mail->GetBox("alice"); }
  std::vector<TMList> Stored() {
    std::vector<TMList> list;
    Alice()->GetMList(list, true);
    return list;
  }
  // Delivers a message with a chosen Id into alice's box, which gives the kSync row a message that
  // is still there. A failed ASSERT leaves only this helper, not the test that called it.
  void AddLocal(const std::string& id) {
    std::string path = dir / "local.txt";
    WriteAll(path, "Subject: local\r\n\r\nx\r\n");
    TDf df = TDf::Create("a@b", "alice", "", "");
    df.Id = id;
    ASSERT_EQ(mail->Delivery().DeliverMessage(0, {df}, path, false), TSaveResult::kSaved);
  }
};

// Prepares the box and the UID file, feeds the server's lines one by one, then compares the trace,
// the result, the box, the saved UIDs and the log. The store is loaded before the dialogue runs,
// since its records decide which messages are new and which are old enough to delete.
TEST_P(Pop3DialogueTest, Runs) {
  const TDialogueCase& c = GetParam();
  for (const std::string& id : c.local) AddLocal(id);
  const std::string storePath = UidStorePath(dir.Path(), "pop.example", "bob");
  if (!c.store.empty()) WriteAll(storePath, c.store);
  TUidDbList store;
  store.LoadUids(storePath);
  std::vector<std::string> sent = {};
  // A server on loopback: the login may go in clear.
  TPop3Account account{"bob",         "Secret!",   "alice", c.action, c.keep,
                       "pop.example", "127.0.0.1", c.port,  true};
  TPop3Dialogue dialogue(
      *mail, mail->Log(), 0, &life, account, store,
      [&](const std::string& text, const std::string& shown) {
        // The password shows only in the text meant for the wire; the trace form masks it, so it
        // has to be checked here.
        if (text.rfind("PASS ", 0) == 0) {
          EXPECT_EQ(text, "PASS Secret!");
        }
        sent.push_back(shown);
        return true;
      },
      [] { return kNow; });
  // Counts only the lines after which the dialogue wants more. The line that ends the session is
  // not counted, hence the + 1 below: a refused greeting is one line, fed stays 0 and 0 + 1
  // matches. A session that stops early gives less, one that never stops gives one too many.
  size_t fed = 0;
  while (fed < c.server.size() && dialogue.OnLine(c.server[fed])) ++fed;
  EXPECT_EQ(fed + 1, c.server.size()) << "the session must end at the last line";
  EXPECT_EQ(sent, c.sent);
  EXPECT_EQ(dialogue.Result(), c.result);
  std::vector<std::string> ids;
  for (const TMList& m : Stored()) ids.push_back(m.Df.Id);
  EXPECT_EQ(ids, c.stored);
  // Saving keeps the records whose UID is in Listed(), so an empty listing empties the file. A
  // failed session is not saved here, as its listing may be incomplete and would drop valid
  // records.
  if (c.result == 1) {
    ASSERT_TRUE(store.SaveUids(dialogue.Listed()));
    EXPECT_EQ(ReadAll(storePath), c.storeAfter);
  }
  if (!c.logged.empty()) {
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
  }
  // No temporary file is left behind, whatever the outcome.
  EXPECT_TRUE(std::filesystem::is_empty(mail->Tmp().Dir()));
}

// With extra set, ListingOf(500, true) gives the status line and 501 entries, and the entry "501
// u501" must be the last line fed.
std::vector<std::string> ListingOf(int count, bool extra) {
  std::vector<std::string> out = {"+OK"};
  for (int i = 1; i <= count + (extra ? 1 : 0); ++i)
    out.push_back(std::to_string(i) + " u" + std::to_string(i));
  if (!extra) out.push_back(".");  // the extra line already ends the session
  return out;
}

// Uses the same UIDs as ListingOf, so each listed message is already known and the session goes
// straight to QUIT.
std::string StoreOf(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "1799990000 u" + std::to_string(i) + "\r\n";
  return out;
}

// In the first row a is on record, so only 2 and 3 are fetched; the UID of "3 c d" is all that
// follows the first blank. Fetching comes before deleting: kFlush sends RETR 2, then DELE 1 and
// DELE 2. Under kSync, a is on record but gone from the box and is deleted, b is still there and
// stays, and c is new and only fetched. The labels become test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pop3DialogueTest,
    ::testing::Values(
        TDialogueCase{.label = "FetchesNewMessagesKeepsThemForEver",
                      .store = "1799990000 a\r\n",
                      .server = Lines({kLogin,
                                       {"+OK 3 messages", "1 a", "2 b", "3 c d", "."},
                                       Message("two"),
                                       Message("three"),
                                       {"+OK bye"}}),
                      .sent = Sent({"RETR 2", "RETR 3", "QUIT"}),
                      .stored = {"b", "c d"},
                      .storeAfter = "1799990000 a\r\n1800000000 b\r\n1800000000 c d\r\n"},
        TDialogueCase{.label = "EmptyListingQuitsAndEmptiesTheStore",
                      .store = "1799990000 gone\r\n",
                      .server = Lines({kLogin, {"+OK", ".", "+OK"}}),
                      .sent = Sent({"QUIT"}),
                      .storeAfter = ""},
        TDialogueCase{
            .label = "UidlRefusedFallsBackToListAndNeverDeletesUnderKeep",
            .keep = 1,
            .server = Lines({kLogin, {"-ERR no", "+OK", "1 100", "."}, Message("one"), {"+OK"}}),
            .sent = Sent({"LIST", "RETR 1", "QUIT"}),
            .stored = {""},
            .storeAfter = "",
            .logged = "POP3-CLIENT ERROR UIDL not saport 127.0.0.1 (User:bob)"},
        TDialogueCase{.label = "KeepDeletesWhatIsOlderThanTheKeepTime",
                      .keep = 60,
                      .store = "1799996000 old\r\n1799997000 recent\r\n",
                      .server = Lines({kLogin,
                                       {"+OK", "1 old", "2 recent", "3 new", "."},
                                       Message("new"),
                                       {"+OK", "+OK"}}),
                      .sent = Sent({"RETR 3", "DELE 1", "QUIT"}),
                      .stored = {"new"},
                      .storeAfter = "1799996000 old\r\n1799997000 recent\r\n1800000000 new\r\n"},
        TDialogueCase{
            .label = "FlushDeletesEveryListedMessage",
            .action = TOneAutoMua::kFlush,
            .store = "1799990000 a\r\n",
            .server =
                Lines({kLogin, {"+OK", "1 a", "2 b", "."}, Message("b"), {"+OK", "+OK", "+OK"}}),
            .sent = Sent({"RETR 2", "DELE 1", "DELE 2", "QUIT"}),
            .stored = {"b"},
            .storeAfter = "1799990000 a\r\n1800000000 b\r\n"},
        TDialogueCase{
            .label = "SyncDeletesWhatIsNoLongerInTheMailbox",
            .action = TOneAutoMua::kSync,
            .store = "1799990000 a\r\n1799990000 b\r\n",
            .local = {"b"},
            .server =
                Lines({kLogin, {"+OK", "1 a", "2 b", "3 c", "."}, Message("c"), {"+OK", "+OK"}}),
            .sent = Sent({"RETR 3", "DELE 1", "QUIT"}),
            .stored = {"b", "c"},
            .storeAfter = "1799990000 a\r\n1799990000 b\r\n1800000000 c\r\n"},
        TDialogueCase{.label = "HeaderUidOverridesTheListingAndQuotedHeaderLinesAreDropped",
                      .server = Lines({kLogin,
                                       {"+OK", "1 listed", "."},
                                       {"+OK", ">From someone", "X-UIDL:   own-id", "X-UIDL: 2nd",
                                        "", ">From body", "..dotted", "."},
                                       {"+OK"}}),
                      .sent = Sent({"RETR 1", "QUIT"}),
                      .stored = {"own-id"},
                      .storeAfter = "1800000000 listed\r\n"},
        TDialogueCase{.label = "ListingOf500IsAccepted",
                      .store = StoreOf(500),
                      .server = Lines({kLogin, ListingOf(500, false), {"+OK"}}),
                      .sent = Sent({"QUIT"}),
                      .storeAfter = StoreOf(500)},
        TDialogueCase{.label = "ListingOf501EndsTheSession",
                      .server = Lines({kLogin, ListingOf(500, true)}),
                      .sent = Sent({}),
                      .result = 0,
                      .logged = "POP3-CLIENT ERROR UIDL buffer over(500) 127.0.0.1:1110 (User:bob)",
                      .port = 1110},
        TDialogueCase{.label = "UidlLineWithoutBlank",
                      .server = Lines({kLogin, {"+OK", "1"}}),
                      .sent = Sent({}),
                      .result = 0,
                      .logged = "POP3-CLIENT ERROR UIDL buffer over(500) 127.0.0.1 (User:bob)"},
        TDialogueCase{.label = "WrongPasswordEndsWithoutQuit",
                      .server = {"+OK ready", "+OK", "-ERR authentication failed"},
                      .sent = {"USER bob", "PASS ********"},
                      .result = 0},
        TDialogueCase{.label = "RefusedGreeting", .server = {"-ERR busy"}, .sent = {}, .result = 0},
        TDialogueCase{
            .label = "RetrRefusedDeliversNothingAndDeletesNothing",
            .action = TOneAutoMua::kFlush,
            .server = Lines({kLogin, {"+OK", "1 a", "2 b", "."}, Message("a"), {"-ERR gone"}}),
            .sent = Sent({"RETR 1", "RETR 2"}),
            .result = 0,
            .stored = {"a"}},
        TDialogueCase{.label = "QuitRefused",
                      .server = Lines({kLogin, {"+OK", ".", "-ERR"}}),
                      .sent = Sent({"QUIT"}),
                      .result = 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Pop3Dialogue, StoredCopyIsTheReceivedTextAndCarriesTheUid) {
  test::TEngineFixture f;
  f.Write("mail.conf", "Domain=example.com\nServerName=mx.example.com\n");
  f.Write("user.conf", "alice\tSecret1!\n");
  TMail& mail = f.Start();
  TUidDbList store;
  store.LoadUids(f.dir / "Uid.pop.bob");
  TPop3Dialogue dialogue(
      mail, mail.Log(), 0, &f.life,
      {"bob", "x", "alice", 0, 0, "pop.example", "127.0.0.1", 110, true}, store,
      [](const std::string&, const std::string&) { return true; }, [] { return kNow; });
  // The first six lines cover the greeting, the login and a listing with one new UID; the seventh
  // is the +OK for RETR. A ">From" line before the header is dropped, one in the body is kept.
  for (const char* line : {"+OK", "+OK", "+OK", "+OK", "1 u1", ".", "+OK", ">From x", "From: a@b",
                           "Subject: hi", "", ">From body", "..dot", "last"})
    ASSERT_TRUE(dialogue.OnLine(line));
  // The dot completes the message but not the session, as the answer to QUIT is still due. The
  // delivery can therefore be seen before the session ends.
  ASSERT_TRUE(dialogue.OnLine("."));
  std::vector<TMList> list;
  mail.GetBox("alice")->GetMList(list, true);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Df.Id, "u1");
  // The sender of the delivery is built from ServerName and not taken from the From header, which
  // says a@b.
  EXPECT_EQ(list[0].Df.From, "MAILER-DAEMON@mx.example.com");
  EXPECT_EQ(list[0].Df.Status, TStatus::kReady);
  std::string path;
  ASSERT_TRUE(mail.GetBox("alice")->MailPath(list[0].Base, path));
  EXPECT_EQ(ReadAll(path), "From: a@b\r\nSubject: hi\r\n\r\n>From body\r\n..dot\r\nlast\r\n");
}

// The stop comes when the message has begun but its final dot has not arrived.
TEST(Pop3Dialogue, StopDuringAMessageDeliversNothing) {
  test::TEngineFixture f;
  f.Write("mail.conf", "Domain=example.com\n");
  f.Write("user.conf", "alice\tSecret1!\n");
  TMail& mail = f.Start();
  TUidDbList store;
  TPop3Dialogue dialogue(
      mail, mail.Log(), 0, &f.life,
      {"bob", "x", "alice", 0, 0, "pop.example", "127.0.0.1", 110, true}, store,
      [](const std::string&, const std::string&) { return true; }, [] { return kNow; });
  for (const char* line : {"+OK", "+OK", "+OK", "+OK", "1 u1", ".", "+OK", "Subject: hi"})
    ASSERT_TRUE(dialogue.OnLine(line));
  f.life.Stop();
  EXPECT_FALSE(dialogue.OnLine("more"));
  EXPECT_EQ(dialogue.Result(), 0);
  // The dialogue object still exists here, so the cleanup must happen when the session ends and
  // not in the destructor.
  EXPECT_TRUE(std::filesystem::is_empty(mail.Tmp().Dir()));
  std::vector<TMList> list;
  // Started again before the box is read, so that the empty list speaks for the missing delivery
  // and not for the stop.
  f.life.Start();
  mail.GetBox("alice")->GetMList(list, true);
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace pelmar

namespace pelmar {
namespace {

class Pop3StlsTest : public ::testing::Test, public test::TEngineFixture {
 protected:
  void SetUp() override {
    Write("mail.conf", "Domain=example.com\nServerName=mx.example.com\n");
    Write("user.conf", "alice\tSecret1!\n");
    Start();
  }
};

// The handshake callback makes the dialogue ask CAPA after the greeting; the dialogues above have
// none and go straight to USER. After a good handshake USER follows at once, without a new
// greeting or a second CAPA.
TEST_F(Pop3StlsTest, StlsWhenCapaListsIt) {
  // The answers from USER onwards: USER, PASS, an empty UIDL listing of two lines, and QUIT.
  const std::vector<std::string> kEnd = {"+OK", "+OK", "+OK", ".", "+OK bye"};
  const std::vector<std::string> kEndSent = {"USER bob", "PASS ********", "UIDL", "QUIT"};
  struct Case {
    const char* label;
    std::vector<std::string> server;
    bool handshakeOk;
    // Matters only when STLS is not offered. Once it is offered and refused, the session ends
    // without a login even if this is true.
    bool plainLogin;  // the server may have the password in clear
    std::vector<std::string> sent;
    int result;
  } cases[] = {
      {"STLS listed",
       Lines({{"+OK ready", "+OK caps", "TOP", "STLS", "USER", ".", "+OK go"}, kEnd}), true, false,
       Lines({{"CAPA", "STLS", "<handshake>"}, kEndSent}), 1},
      {"no CAPA, allowed in clear", Lines({{"+OK ready", "-ERR what"}, kEnd}), true, true,
       Lines({{"CAPA"}, kEndSent}), 1},
      {"CAPA without STLS, allowed in clear",
       Lines({{"+OK ready", "+OK", "UIDL", "USER", "."}, kEnd}), true, true,
       Lines({{"CAPA"}, kEndSent}), 1},
      {"no CAPA: no password in clear", {"+OK ready", "-ERR what"}, true, false, {"CAPA"}, 0},
      {"CAPA without STLS: no password in clear",
       {"+OK ready", "+OK", "UIDL", "USER", "."},
       true,
       false,
       {"CAPA"},
       0},
      {"STLS refused: no password in clear",
       {"+OK ready", "+OK", "STLS", ".", "-ERR no"},
       true,
       true,
       {"CAPA", "STLS"},
       0},
      {"failed handshake",
       {"+OK ready", "+OK", "STLS", ".", "+OK go"},
       false,
       false,
       {"CAPA", "STLS", "<handshake>"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TUidDbList store;
    std::vector<std::string> sent;
    TPop3Dialogue dialogue(
        *mail, mail->Log(), 0, &life,
        {"bob", "Secret!", "alice", TOneAutoMua::kKeep, 0, "pop.example", "127.0.0.1", 110,
         c.plainLogin},
        store,
        [&](const std::string&, const std::string& shown) {
          sent.push_back(shown);
          return true;
        },
        [] { return kNow; },
        [&] {
          // Goes into the same list as the commands, so the comparison also proves that the
          // handshake comes after STLS and before USER.
          sent.push_back("<handshake>");
          return c.handshakeOk;
        });
    size_t fed = 0;
    while (fed < c.server.size() && dialogue.OnLine(c.server[fed])) ++fed;
    EXPECT_EQ(fed + 1, c.server.size());
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(dialogue.Result(), c.result);
    // Picks the rows that gave up right after CAPA. A refused STLS or a failed handshake ends with
    // another last entry.
    if (c.sent.back() == "CAPA" && c.result == 0) {
      EXPECT_TRUE(
          Logged("POP3-CLIENT ERROR no STLS offered: password not sent in clear "
                 "127.0.0.1 (User:bob)"));
    }
  }
}

}  // namespace
}  // namespace pelmar
