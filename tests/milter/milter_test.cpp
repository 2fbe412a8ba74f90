// The filter conversation driven from a transcript of the filter's packets.
#include "milter/milter.h"

#include <gtest/gtest.h>

#include <deque>

#include "milter/milteraddress.h"

namespace pelmar {
namespace {

using milter::TPacket;

// Gives the number as its own string, so that packet data can be built with +.
std::string Number(uint32_t value) {
  std::string out;
  milter::PutNumber(out, value);
  return out;
}

// The filter's side: what it answers, packet after packet; and what it got.
class TScriptLink : public TMilterLink {
 public:
  explicit TScriptLink(std::deque<TPacket> answers) : answers_(std::move(answers)) {}
  // Bytes pass through a packet reader, so what is recorded are whole packets, however the sender
  // grouped them into calls. `sent` must be set before the first call.
  bool Send(std::string_view bytes, TDeadline) override {
    reader_.Feed(bytes);
    TPacket packet;
    while (reader_.Next(packet)) sent->push_back(packet);
    return true;
  }
  // An empty script reports failure at once instead of waiting for the deadline, so a stage that
  // waits for one answer too many shows up as kFailed.
  bool Receive(TPacket& packet, TDeadline) override {
    if (answers_.empty()) return false;
    packet = answers_.front();
    answers_.pop_front();
    return true;
  }
  std::string Error() const override { return "no more answers"; }
  // Not owned; it points into the TConversation that made the link.
  std::vector<TPacket>* sent = nullptr;

 private:
  std::deque<TPacket> answers_;
  milter::TPacketReader reader_;
};

// The filter's reply to the negotiation: version 6, the actions it wants, the steps it wants
// changed, then its macro lists, if given.
TPacket Options(uint32_t actions, uint32_t steps, std::string lists = {}) {
  return {'O', Number(6) + Number(actions) + Number(steps) + lists};
}

// Negotiates in the constructor, so the first scripted answer must be the filter's options and the
// later ones belong to the stages a test calls. The link keeps a pointer to `sent`, so moving a
// conversation would leave it pointing at the old object.
struct TConversation {
  explicit TConversation(std::deque<TPacket> answers) {
    auto link = std::make_unique<TScriptLink>(std::move(answers));
    link->sent = &sent;
    filter = std::make_unique<TMilter>(std::move(link), 5);
    std::string error;
    negotiated = filter->Negotiate(error);
  }
  // Declared before `filter` and so destroyed after it: the link inside the filter can write here
  // for as long as it lives.
  std::vector<TPacket> sent;
  std::unique_ptr<TMilter> filter;
  bool negotiated = false;
};

TEST(Milter, NegotiatesVersionSixWithEveryActionAndTakesTheMacroLists) {
  TConversation c(
      {Options(milter::kAllActions, 0, Number(0) + std::string("{client_addr} j\0", 17)),
       {'c', ""}});
  // Nothing below makes sense without an agreed protocol, so the test stops here if it fails.
  ASSERT_TRUE(c.negotiated);
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.sent[0].Code, 'O');
  EXPECT_EQ(c.sent[0].Data, Number(6) + Number(0x1ff) + Number(milter::kOfferedSteps));
  TMilterResult r =
      c.filter->Connect({{"{client_addr}", "10.0.0.1"}, {"{daemon_name}", "smtp"}, {"j", "mx"}},
                        "host", '4', 25, "10.0.0.1");
  EXPECT_EQ(r.Action, TMilterAction::kContinue);
  // Connect adds two packets to the options already sent: the macros ('D') first, then the
  // connection itself.
  ASSERT_EQ(c.sent.size(), 3u);
  EXPECT_EQ(c.sent[1].Code, 'D');
  // {daemon_name} was offered to Connect but is missing here, since the filter's list names only
  // {client_addr} and j. The \000 is written with three digits so that the "10" after it is not
  // read as part of the escape.
  EXPECT_EQ(c.sent[1].Data, std::string("C{client_addr}\00010.0.0.1\0j\0mx\0", 29));
  // Host, NUL, family '4', the port as two bytes with the high one first (0, 031 octal = 25), then
  // the address and its NUL: 4 + 1 + 1 + 2 + 8 + 1 = 17.
  EXPECT_EQ(c.sent[2].Data, std::string("host\0004\0\031"
                                        "10.0.0.1\0",
                                        17));
}

TEST(Milter, StagesLeftOutOrWithoutReplyAreNotWaitedFor) {
  // The script holds a single 'c' for three stages. HELO is not sent and MAIL expects no reply, so
  // it is left for RCPT; had MAIL waited, RCPT would find the script empty and fail.
  TConversation c({Options(0, milter::kNoHelo | milter::kNoMailReply), {'c', ""}});
  EXPECT_EQ(c.filter->Helo({}, "client").Action, TMilterAction::kContinue);
  EXPECT_EQ(c.filter->Mail({}, {"<a@b>"}).Action, TMilterAction::kContinue);
  EXPECT_EQ(c.filter->Rcpt({}, {"<c@d>"}).Action, TMilterAction::kContinue);
  ASSERT_EQ(c.sent.size(), 3u);  // options, MAIL, RCPT: no HELO
  EXPECT_EQ(c.sent[1].Code, 'M');
  EXPECT_EQ(c.sent[2].Code, 'R');
}

// Runs each answer through RCPT. A 'p' only prolongs the wait, and the first digit of a 'y' reply
// picks the action: 5 rejects, 4 is a temporary failure, and 250 fails the conversation. Header
// changes belong to the end of the message, so an 'h' here fails too.
TEST(Milter, Answers) {
  struct Case {
    const char* label;
    std::deque<TPacket> answers;
    TMilterAction action;
    std::string reply;
  };
  const Case cases[] = {
      {"continue", {{'c', ""}}, TMilterAction::kContinue, ""},
      {"progress, then accept", {{'p', ""}, {'a', ""}}, TMilterAction::kAccept, ""},
      {"reply code 5xx",
       {{'y', std::string("554 5.7.1 no\0", 13)}},
       TMilterAction::kReject,
       "554 5.7.1 no"},
      {"reply code 4xx",
       {{'y', std::string("421 4.3.2 bye\0", 14)}},
       TMilterAction::kTempfail,
       "421 4.3.2 bye"},
      {"reply code 2xx", {{'y', std::string("250 fine\0", 9)}}, TMilterAction::kFailed, ""},
      {"a change before the end", {{'h', std::string("X\0y\0", 4)}}, TMilterAction::kFailed, ""},
      {"unknown answer", {{'Z', ""}}, TMilterAction::kFailed, ""},
      {"no answer", {}, TMilterAction::kFailed, ""},
  };
  for (const Case& test : cases) {
    std::deque<TPacket> answers = test.answers;
    // Consumed by the negotiation in TConversation's constructor, which leaves the case's own
    // answers for Rcpt.
    answers.push_front(Options(milter::kAllActions, 0));
    TConversation c(answers);
    TMilterResult r = c.filter->Rcpt({}, {"<x@y>"});
    EXPECT_EQ(r.Action, test.action) << test.label;
    EXPECT_EQ(r.Reply, test.reply) << test.label;
    if (test.action == TMilterAction::kFailed) {
      // Failure lasts: the stage after a failed one must not report kContinue.
      EXPECT_EQ(c.filter->Data({}).Action, TMilterAction::kFailed) << test.label;
    }
  }
}

// Changes pile up until the final 'c' and keep the order they came in. Successive 'b' packets are
// pieces of one new body, so four change packets yield three changes, the last being "new " +
// "body".
TEST(Milter, ChangesAtTheEndComeInOrderAndOnlyWhenNegotiated) {
  std::deque<TPacket> answers = {
      Options(milter::kAddHeaders | milter::kChangeBody, 0),
      {'h', std::string("X-A\0one\0", 8)},
      {'i', Number(2) + std::string("X-B\0two\0", 8)},
      {'b', "new "},
      {'b', "body"},
      {'c', ""},
  };
  TConversation c(answers);
  TMilterResult r = c.filter->EndOfMessage({});
  ASSERT_EQ(r.Action, TMilterAction::kContinue);
  ASSERT_EQ(r.Changes.size(), 3u);
  EXPECT_EQ(r.Changes[0].Name, "X-A");
  EXPECT_EQ(r.Changes[0].Value, "one");
  EXPECT_EQ(r.Changes[1].Index, 2u);
  EXPECT_EQ(r.Changes[2].Value, "new body");

  // Only kAddHeaders was agreed, so a '+' fails the whole stage instead of being skipped.
  TConversation refused({Options(milter::kAddHeaders, 0), {'+', std::string("<x@y>\0", 6)}});
  EXPECT_EQ(refused.filter->EndOfMessage({}).Action, TMilterAction::kFailed);
  // Here the action was agreed, but a colon inside a header name would end the name early, so the
  // change is refused.
  TConversation broken({Options(milter::kAddHeaders, 0), {'h', std::string("Bad:Name\0v\0", 11)}});
  EXPECT_EQ(broken.filter->EndOfMessage({}).Action, TMilterAction::kFailed);
}

TEST(Milter, HeaderValuesLoseTheirBlankUnlessAsked) {
  for (bool asked : {false, true}) {
    // The filter's steps decide: with kLeadingSpace the blank after the colon goes out as given,
    // 12 bytes of data; without it the blank is dropped, 11 bytes.
    TConversation c({Options(0, asked ? uint32_t{milter::kLeadingSpace} : 0u), {'c', ""}});
    c.filter->Header("Subject", " hi");
    ASSERT_EQ(c.sent.size(), 2u);
    EXPECT_EQ(c.sent[1].Data,
              asked ? std::string("Subject\0 hi\0", 12) : std::string("Subject\0hi\0", 11));
  }
}

TEST(MilterPacketReader, CutsAStreamAndRefusesLengthsOutOfBounds) {
  milter::TPacketReader reader;
  std::string two = milter::Packet('c', "") + milter::Packet('h', "ab");
  // The first packet is 5 bytes (4 of length, 1 of code), so a cut at 7 leaves the second packet
  // with half its length field. Next must hold those 2 bytes back until the rest is fed.
  reader.Feed(two.substr(0, 7));
  TPacket packet;
  ASSERT_TRUE(reader.Next(packet));
  EXPECT_EQ(packet.Code, 'c');
  EXPECT_FALSE(reader.Next(packet));
  reader.Feed(two.substr(7));
  ASSERT_TRUE(reader.Next(packet));
  EXPECT_EQ(packet.Data, "ab");

  milter::TPacketReader huge;
  // One over the limit is refused from the length alone, with no wait for the data. Next returns
  // false both here and when bytes are lacking; Broken tells the two apart.
  huge.Feed(Number(milter::kMaxPacket + 1) + "c");
  EXPECT_FALSE(huge.Next(packet));
  EXPECT_TRUE(huge.Broken());
}

TEST(MilterAddress, Table) {
  struct Case {
    const char* value;
    bool unix;
    const char* host;
    int port;
    int timeout;
    TMilterFailure failure;
  };
  const Case cases[] = {
      {"inet:127.0.0.1:11332", false, "127.0.0.1", 11332, 0, TMilterFailure::kTempfail},
      {"inet:localhost:8891,timeout=5,fail=accept", false, "127.0.0.1", 8891, 5,
       TMilterFailure::kAccept},
      {"inet:[::1]:25", false, "::1", 25, 0, TMilterFailure::kTempfail},
      {"unix:/run/clamav/milter.sock,fail=tempfail", true, "", 0, 0, TMilterFailure::kTempfail},
  };
  for (const Case& c : cases) {
    std::string error;
    auto endpoint = ParseMilterAddress(c.value, error);
    ASSERT_TRUE(endpoint.has_value()) << c.value;
    EXPECT_EQ(endpoint->Unix, c.unix) << c.value;
    EXPECT_EQ(endpoint->Host, c.host) << c.value;
    EXPECT_EQ(endpoint->Port, c.port) << c.value;
    EXPECT_EQ(endpoint->Timeout, c.timeout) << c.value;
    EXPECT_EQ(endpoint->Failure, c.failure) << c.value;
  }
  // Each bad value must also leave a message in `error`, which starts empty for every one of them.
  for (const char* bad :
       {"inet:mx.example:25", "inet:127.0.0.1:0", "inet:127.0.0.1", "unix:relative",
        "inet:127.0.0.1:25,timeout=0", "inet:127.0.0.1:25,fail=maybe", "tcp:127.0.0.1:25"}) {
    std::string error;
    EXPECT_FALSE(ParseMilterAddress(bad, error).has_value()) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

}  // namespace
}  // namespace pelmar
