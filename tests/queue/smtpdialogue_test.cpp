/*
 * Drives the SMTP client dialogue one server reply at a time, with a fake link in place of the
 * network, the queue and the return mails. Replies given to OnReply make the dialogue send its
 * next lines through the link, until it returns false. The tests then compare the lines sent, the
 * returns made and the outcome: result 1 means the queue is done with the message, whether
 * delivered or returned to its sender, and 0 means it stays queued. Further tests cover
 * pipelining, several messages on one connection, authentication and TLS.
 */
#include "queue/smtpdialogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base64.h"

namespace pelmar {
namespace {

// Three leading digits are required, so "25" and "ab0 x" give code 0, which the dialogue then
// treats like a temporary failure. A hyphen right after the digits marks a reply with more lines
// to come; a bare 250 counts as a last line.
TEST(ReplyCode, Table) {
  struct Case {
    const char* line;
    int code;
    bool more;
  } cases[] = {
      {"250", 250, false}, {"250 OK", 250, false}, {"250-SIZE", 250, true},      {"25", 0, false},
      {"", 0, false},      {"ab0 x", 0, false},    {"354 go ahead", 354, false},
  };
  for (const Case& c : cases) {
    TReplyCode reply = ReplyCode(c.line);
    EXPECT_EQ(reply.Code, c.code) << c.line;
    EXPECT_EQ(reply.More, c.more) << c.line;
  }
}

TEST(RcptOrder, LastStoredRecipientComesFirst) {
  EXPECT_EQ(RcptOrder("a@d;b@d;c@d"), (std::vector<std::string>{"c@d", "b@d", "a@d"}));
  EXPECT_EQ(RcptOrder("a@d"), (std::vector<std::string>{"a@d"}));
}

TEST(RcptOrder, MoreThanFiftyRecipientsAreAllKept) {
  std::string to;
  for (int i = 0; i < 60; ++i) to += (i ? ";r" : "r") + std::to_string(i) + "@d";
  auto rcpt = RcptOrder(to);
  ASSERT_EQ(rcpt.size(), 60u);
  EXPECT_EQ(rcpt.front(), "r59@d");
  EXPECT_EQ(rcpt.back(), "r0@d");
}

// Records what the dialogue does with the outside world.
class FakeLink : public TSmtpLink {
 public:
  // The line is recorded before sendOk is returned, so a failed send still shows in sent.
  // shownLines grows here alone, so its indexes match those of sent only until a message or
  // handshake marker is added.
  bool SendLine(const std::string& line, const std::string& shown) override {
    sent.push_back(line);
    shownLines.push_back(shown);
    return sendOk;
  }
  bool SendMessage() override {
    sent.push_back("<message>");
    return true;
  }
  // The path is numbered after the transcript is stored, so the first return is dsn1 and belongs
  // to transcripts[0]. With makeOk false nothing is recorded and path is left as it was.
  bool MakeReturnMail(const std::vector<std::string>& transcript, std::string& path) override {
    if (!makeOk) return false;
    transcripts.push_back(transcript);
    path = "dsn" + std::to_string(transcripts.size());
    return true;
  }
  bool SendReturnMail(const std::string& path) override {
    handedOver.push_back(path);
    return true;
  }
  bool NextMessage(TSmtpEnvelope& envelope) override {
    if (following.empty()) return false;
    envelope = following.front();
    following.erase(following.begin());
    return true;
  }
  // Stores how much had been sent and handed over at this moment, so a test can tell what came
  // before the message was settled and what after. Each call overwrites the sizes, so with several
  // messages they describe the last one settled.
  void Settled() override {
    ++settled;
    sentBeforeSettled = sent.size();
    handedOverBeforeSettled = handedOver.size();
  }
  void Log(int level, const std::string& text) override {
    logs.push_back(std::to_string(level) + " " + text);
  }
  bool HasLog(const std::string& text) const {
    for (const std::string& line : logs)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Says whether the link could start TLS, not whether it is running; a connection under TLS from
  // its start is made known to the dialogue with TlsRunning instead.
  bool TlsAvailable() const override { return tls; }
  bool StartTls() override {
    sent.push_back("<handshake>");
    return handshakeOk;
  }

  bool tls = false;
  bool handshakeOk = true;
  bool sendOk = true;
  bool makeOk = true;
  std::vector<TSmtpEnvelope> following;  // handed over after each delivery
  int settled = 0;
  size_t sentBeforeSettled = 0;
  size_t handedOverBeforeSettled = 0;
  std::vector<std::string> sent;
  std::vector<std::string> shownLines;
  std::vector<std::vector<std::string>> transcripts;
  std::vector<std::string> handedOver;
  std::vector<std::string> logs;
};

// Runs a whole dialogue inside the constructor and keeps what is left for the checks. The dialogue
// works on the link member, so an Exchange must stay where it was built, and link is declared
// first so that it outlives the dialogue.
struct Exchange {
  FakeLink link;
  std::unique_ptr<TSmtpDialogue> dialogue;
  size_t consumed = 0;
  bool ended = false;

  Exchange(const char* to, std::vector<std::string> replies,
           std::unique_ptr<TSmtpAuthClient> auth = nullptr, bool tls = false,
           bool handshakeOk = true, bool plainAuth = false) {
    link.tls = tls;
    link.handshakeOk = handshakeOk;
    // The logs show this id as id1: the part from the dollar sign on is cut off.
    TSmtpEnvelope env{"sender@here.example", to, "id1$rest", 1234};
    dialogue = std::make_unique<TSmtpDialogue>(link, "mx.here.example", "127.0.0.2", "", env,
                                               std::move(auth));
    // Permission must be given before the replies are fed, because the dialogue decides about AUTH
    // as soon as the EHLO reply is complete.
    if (plainAuth) dialogue->AllowPlainAuth();
    for (const std::string& reply : replies) {
      // Counted before the call, so consumed includes the reply that ended the dialogue. If the
      // replies run out first, ended stays false.
      ++consumed;
      if (!dialogue->OnReply(reply)) {
        ended = true;
        break;
      }
    }
  }
};

const std::vector<std::string> kHello = {"220 there ESMTP", "250 there"};

std::vector<std::string> With(std::vector<std::string> head, std::vector<std::string> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Recipients go out from the last stored to the first, so the three 250 replies after the one for
// the sender belong to c, b and a in that order. The final 221 ends the dialogue without another
// line.
TEST(SmtpDialogue, DeliversToEveryRecipientInReverseOrder) {
  Exchange run("a@there.example;b@there.example;c@there.example",
               With(kHello, {"250 sender ok", "250 ok", "250 ok", "250 ok", "354 go", "250 queued",
                             "221 bye"}));
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.dialogue->Result(), 1);
  EXPECT_EQ(run.link.sent,
            (std::vector<std::string>{"EHLO mx.here.example", "MAIL From: <sender@here.example>",
                                      "RCPT To: <c@there.example>", "RCPT To: <b@there.example>",
                                      "RCPT To: <a@there.example>", "DATA", "<message>", "QUIT"}));
  EXPECT_TRUE(
      run.link.HasLog("2 QUEUE-THREAD host=there.example[127.0.0.2] from=<sender@here.example> "
                      "to=<c@there.example> id=id1 size=1234 Relay Success"));
  EXPECT_TRUE(run.link.handedOver.empty());
}

// Messages handed over after a delivery follow on the same connection, each
// with its own recipients, returns and success line.
TEST(SmtpDialogue, FollowingMessagesGoOverTheSameConnection) {
  FakeLink link;
  link.following = {{"s2@here.example", "x@t;y@t", "id2$r", 20},
                    {"s3@here.example", "z@t", "id3$r", 30}};
  TSmtpDialogue dialogue(link, "mx.here.example", "127.0.0.2", "",
                         {"s1@here.example", "a@t", "id1$r", 10}, nullptr);
  // Fifteen replies in all. Recipients go out last first, so in message 2 the 250 after the sender
  // reply is for y@t and the 550 for x@t.
  std::vector<std::string> replies = {
      "220 x",     "250 x",                                                    // greeting, EHLO
      "250 ok",    "250 ok", "354 go",    "250 taken",                         // message 1
      "250 reset", "250 ok", "250 ok",    "550 no x",  "354 go", "250 taken",  // message 2
      "250 reset", "250 ok", "451 later",                                      // message 3
  };
  size_t consumed = 0;
  for (const std::string& reply : replies) {
    ++consumed;
    if (!dialogue.OnReply(reply)) break;
  }
  EXPECT_EQ(consumed, replies.size());
  EXPECT_EQ(link.sent, (std::vector<std::string>{
                           "EHLO mx.here.example", "MAIL From: <s1@here.example>", "RCPT To: <a@t>",
                           "DATA", "<message>", "RSET", "MAIL From: <s2@here.example>",
                           "RCPT To: <y@t>", "RCPT To: <x@t>", "DATA", "<message>", "RSET",
                           "MAIL From: <s3@here.example>", "RCPT To: <z@t>"}));
  // Messages 1 and 2 count as settled; the result below then speaks for message 3 alone, so it
  // must not be read as the outcome of the whole connection.
  EXPECT_EQ(link.settled, 2);
  EXPECT_EQ(dialogue.Result(), 0);  // the third is left queued
  EXPECT_EQ(dialogue.Failure(), "451 later");
  EXPECT_TRUE(link.HasLog("to=<a@t> id=id1 size=10 Relay Success"));
  EXPECT_TRUE(link.HasLog("to=<y@t> id=id2 size=20 Relay Success"));
  EXPECT_FALSE(link.HasLog("to=<x@t> id=id2"));
  ASSERT_EQ(link.transcripts.size(), 1u);
  EXPECT_EQ(link.transcripts[0][1], "<x@t>");
  EXPECT_EQ(link.handedOver, (std::vector<std::string>{"dsn1"}));
}

// With PIPELINING offered, an envelope goes out as one group and the replies
// are matched to its commands in order: a refusal in the middle returns that
// recipient alone and names its own command.
TEST(SmtpDialogue, PipelinedEnvelopeGoesAsOneGroup) {
  const std::vector<std::string> hello = {"220 there", "250-there", "250 PIPELINING"};
  Exchange run("a@t;b@t;c@t", With(hello, {"250 sender ok", "250 ok", "550 no b", "250 ok",
                                           "354 go", "250 queued", "221 bye"}));
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.dialogue->Result(), 1);
  EXPECT_EQ(run.link.sent,
            (std::vector<std::string>{"EHLO mx.here.example", "MAIL From: <sender@here.example>",
                                      "RCPT To: <c@t>", "RCPT To: <b@t>", "RCPT To: <a@t>", "DATA",
                                      "<message>", "QUIT"}));
  ASSERT_EQ(run.link.transcripts.size(), 1u);
  EXPECT_EQ(run.link.transcripts[0][1], "<b@t>");
  // The 550 is the third reply to the group, so it must be paired with the third command, not with
  // DATA, which was the last one sent.
  EXPECT_EQ(run.link.transcripts[0][6], ">>> RCPT To: <b@t>");
  EXPECT_TRUE(run.link.HasLog("to=<c@t> id=id1 size=1234 Relay Success"));
  EXPECT_TRUE(run.link.HasLog("to=<a@t> id=id1 size=1234 Relay Success"));
  EXPECT_FALSE(run.link.HasLog("to=<b@t> id=id1"));
  EXPECT_EQ(run.link.settled, 1);

  // Nothing but the group is sent before its replies come.
  Exchange waiting("a@t;b@t", hello);
  EXPECT_EQ(waiting.link.sent.back(), "DATA");
  // All four commands of the group are out but none is answered, so the awaited one is the oldest,
  // not the last sent.
  EXPECT_EQ(waiting.dialogue->Awaited(), "MAIL From: <sender@here.example>");
}

// With two recipients the group is MAIL, two RCPT and DATA. DATA is already on its way when the
// refusals arrive, so a 354 may come although no recipient is left; the dialogue then has to close
// the text with a lone dot to end the data phase. A refused sender covers everyone at once, which
// gives one return instead of two.
TEST(SmtpDialogue, PipelinedGroupOutcomes) {
  struct Case {
    const char* label;
    std::vector<std::string> replies;    // after the EHLO reply
    std::vector<std::string> sentAfter;  // after the group
    int result;
    size_t returns;
  } cases[] = {
      {"every recipient refused, DATA refused too",
       {"250 ok", "550 no b", "550 no a", "554 no valid recipients"},
       {},
       1,
       2},
      {"every recipient refused, DATA taken anyway: an empty text",
       {"250 ok", "550 no b", "550 no a", "354 go"},
       {"."},
       1,
       2},
      {"sender refused: one return for all",
       {"550 sender refused", "503 no sender", "503 no sender", "503 no sender"},
       {"QUIT"},
       1,
       1},
      {"recipient deferred: tried again later", {"250 ok", "250 ok", "451 later"}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Exchange run("a@t;b@t", With({"220 there", "250-there", "250 PIPELINING"}, c.replies));
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.dialogue->Result(), c.result);
    // Skips the five lines up to the end of the group: EHLO, MAIL, two RCPT and DATA.
    EXPECT_EQ(std::vector<std::string>(run.link.sent.begin() + 5, run.link.sent.end()),
              c.sentAfter);
    EXPECT_EQ(run.link.handedOver.size(), c.returns);
    // Settled is called once for a message that is finished and not at all for one that stays
    // queued, so in these rows the count equals the result.
    EXPECT_EQ(run.link.settled, c.result);
  }
}

// A following message's RSET leads its group; PIPELINING offered before
// STARTTLS counts no more under TLS.
TEST(SmtpDialogue, PipeliningOverReuseAndAfterStartTls) {
  FakeLink link;
  link.following = {{"s2@h", "b@t", "id2", 1}};
  TSmtpDialogue dialogue(link, "me", "127.0.0.2", "", {"s1@h", "a@t", "id1", 1}, nullptr);
  // The second group starts with RSET, so its replies begin with 250 reset. All twelve replies
  // return true because the last one draws QUIT, whose answer is still awaited.
  for (const char* reply : {"220 x", "250-x", "250 PIPELINING", "250 ok", "250 ok", "354 go",
                            "250 taken", "250 reset", "250 ok", "250 ok", "354 go", "250 taken"})
    ASSERT_TRUE(dialogue.OnReply(reply)) << reply;
  EXPECT_EQ(link.sent, (std::vector<std::string>{"EHLO me", "MAIL From: <s1@h>", "RCPT To: <a@t>",
                                                 "DATA", "<message>", "RSET", "MAIL From: <s2@h>",
                                                 "RCPT To: <b@t>", "DATA", "<message>", "QUIT"}));
  EXPECT_EQ(link.settled, 2);

  // The EHLO reply under TLS lacks PIPELINING, so MAIL goes out alone and waits for its answer.
  // Had the earlier offer been kept, RCPT and DATA would follow it here. The comparison skips
  // EHLO, STARTTLS and the handshake marker.
  Exchange tls("a@t", {"220 x", "250-x", "250-PIPELINING", "250 STARTTLS", "220 go", "250 x"},
               nullptr, true);
  EXPECT_EQ(std::vector<std::string>(tls.link.sent.begin() + 3, tls.link.sent.end()),
            (std::vector<std::string>{"EHLO mx.here.example", "MAIL From: <sender@here.example>"}));
}

TEST(SmtpDialogue, RefusedResetEndsTheConnectionWithoutResult) {
  FakeLink link;
  link.following = {{"s2@h", "b@t", "id2", 1}};
  TSmtpDialogue dialogue(link, "me", "127.0.0.2", "", {"s1@h", "a@t", "id1", 1}, nullptr);
  for (const char* reply : {"220 x", "250 x", "250 ok", "250 ok", "354 go", "250 taken"})
    ASSERT_TRUE(dialogue.OnReply(reply)) << reply;
  // The 421 answers RSET, before any command of the second message was sent, so it says nothing
  // about that message: no return is made and it stays queued. The first was already settled when
  // its 250 came.
  EXPECT_FALSE(dialogue.OnReply("421 closing"));
  EXPECT_EQ(dialogue.Result(), 0);
  EXPECT_TRUE(link.transcripts.empty());
  EXPECT_EQ(link.settled, 1);
}

TEST(SmtpDialogue, RefusedRecipientsGetOneReturnMailEach) {
  Exchange run("a@t;b@t;c@t", With(kHello, {"250 ok", "250 ok", "550 no b", "550 no a", "354 go",
                                            "250 queued", "221 bye"}));
  EXPECT_EQ(run.dialogue->Result(), 1);
  EXPECT_EQ(run.link.handedOver, (std::vector<std::string>{"dsn1", "dsn2"}));
  EXPECT_TRUE(run.link.HasLog("to=<c@t> id=id1 size=1234 Relay Success"));
  EXPECT_FALSE(run.link.HasLog("to=<b@t> id=id1"));
  // Taken with the 250 to the end of data: recorded before the returns are
  // handed over and before QUIT goes out.
  EXPECT_EQ(run.link.settled, 1);
  EXPECT_EQ(run.link.handedOverBeforeSettled, 0u);
  EXPECT_EQ(run.link.sent[run.link.sentBeforeSettled - 1], "<message>");
  EXPECT_EQ(run.link.sent[run.link.sentBeforeSettled], "QUIT");
  // The transcript names what was sent and what came back.
  const auto& transcript = run.link.transcripts[0];
  // Entry 1 holds the recipients, 2 the reason, 5 the host, and 6 and 7 the command with its
  // reply; other tests here rely on the same positions.
  EXPECT_EQ(transcript[1], "<b@t>");  // the refused recipient alone
  EXPECT_EQ(run.link.transcripts[1][1], "<a@t>");
  EXPECT_EQ(transcript[2], "(reason:: 550 no b)");
  EXPECT_EQ(transcript[5], "... while talking to 127.0.0.2");
  EXPECT_EQ(transcript[6], ">>> RCPT To: <b@t>");
  EXPECT_EQ(transcript[7], "<<< 550 no b");
}

// The two refusals leave nobody to deliver to, so the dialogue stops at the second one. The result
// is still 1: both recipients are accounted for by a return, and another attempt would send the
// same returns again.
TEST(SmtpDialogue, EveryRecipientRefusedEndsWithoutDataOrQuit) {
  Exchange run("a@t;b@t", With(kHello, {"250 ok", "550 no b", "550 no a"}));
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.dialogue->Result(), 1);
  EXPECT_EQ(run.link.sent.back(), "RCPT To: <a@t>");
  EXPECT_EQ(run.link.handedOver, (std::vector<std::string>{"dsn1", "dsn2"}));
}

// The 552 answers DATA, after both recipients were accepted, so it concerns them together and one
// return names both in stored order. The sixth reply already ends the dialogue: QUIT is sent, but
// its answer is not waited for.
TEST(SmtpDialogue, PermanentRefusalOfDataReturnsOneMessageForAll) {
  Exchange run("a@t;b@t", With(kHello, {"250 ok", "250 ok", "250 ok", "552 too big"}));
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.consumed, 6u);
  EXPECT_EQ(run.dialogue->Result(), 1);
  EXPECT_EQ(run.link.sent.back(), "QUIT");
  EXPECT_EQ(run.link.handedOver, (std::vector<std::string>{"dsn1"}));
  EXPECT_TRUE(run.link.HasLog("1 SMTP-CLIENT ERROR Server (552 too big)"));
  EXPECT_EQ(run.link.transcripts[0][1], "<a@t;b@t>");
}

// Refused one by one first, the others then by the answer to the data: each
// return names only its own recipients.
TEST(SmtpDialogue, ReturnAfterARefusedRecipientNamesTheOthers) {
  Exchange run("a@t;b@t;c@t",
               With(kHello, {"250 ok", "250 ok", "550 no b", "250 ok", "354 go", "554 rejected"}));
  EXPECT_EQ(run.dialogue->Result(), 1);
  ASSERT_EQ(run.link.transcripts.size(), 2u);
  EXPECT_EQ(run.link.transcripts[0][1], "<b@t>");
  EXPECT_EQ(run.link.transcripts[1][1], "<a@t;c@t>");
  // dsn1, for b@t, was made first but is held until the fate of the message is known; the return
  // for the others, made on the 554, is handed over ahead of it.
  EXPECT_EQ(run.link.handedOver, (std::vector<std::string>{"dsn2", "dsn1"}));
}

TEST(SmtpDialogue, SenderRefusedIsPermanent) {
  Exchange run("a@t", With(kHello, {"550 sender refused"}));
  EXPECT_EQ(run.dialogue->Result(), 1);
  EXPECT_EQ(run.link.handedOver.size(), 1u);
  EXPECT_EQ(run.link.transcripts[0][6], ">>> MAIL From: <sender@here.example>");
}

// A 4xx code and an unreadable one (25 has too few digits) are handled alike: the message waits
// and no return is made, because a later attempt may succeed. The rows try this at the greeting,
// the sender and the recipient.
TEST(SmtpDialogue, TemporaryAndMalformedRepliesLeaveTheMessageQueued) {
  struct Case {
    std::vector<std::string> replies;
    const char* log;
  } cases[] = {
      {{"421 busy"}, "SMTP-CLIENT ERROR Replay (421 busy)"},
      {{"25"}, "SMTP-CLIENT ERROR Replay (25)"},
      {With(kHello, {"451 try later"}), "SMTP-CLIENT ERROR Replay (451 try later)"},
      {With(kHello, {"250 ok", "450 4.2.0 mailbox busy"}),
       "SMTP-CLIENT ERROR Replay (450 4.2.0 mailbox busy)"},
  };
  for (const Case& c : cases) {
    Exchange run("a@t", c.replies);
    EXPECT_TRUE(run.ended) << c.log;
    EXPECT_EQ(run.dialogue->Result(), 0) << c.log;
    // The reply that ended it is what the queue keeps as the entry's last error.
    EXPECT_EQ(run.dialogue->Failure(), c.replies.back()) << c.log;
    EXPECT_TRUE(run.link.HasLog(c.log)) << c.log;
    EXPECT_TRUE(run.link.handedOver.empty()) << c.log;
  }
}

// A receiver that wants proof of origin: the return and the log say what to
// fix, and a temporary refusal keeps it with the entry for the queue list.
TEST(SmtpDialogue, AuthenticationRefusalsSayWhatToFix) {
  Exchange refused("a@t", With(kHello, {"250 ok", "250 ok", "354 go",
                                        "550 5.7.26 This mail is unauthenticated"}));
  ASSERT_EQ(refused.link.transcripts.size(), 1u);
  EXPECT_EQ(refused.link.transcripts[0][2], "(reason:: 550 5.7.26 This mail is unauthenticated)");
  // rfind with position 0 can match just at the start, so a result of 0 means that the entry
  // begins with this text.
  EXPECT_EQ(refused.link.transcripts[0][3].rfind("(what to fix:: the receiver wants proof", 0), 0u);
  EXPECT_TRUE(refused.link.HasLog("refused the mail for want of authentication"));
  Exchange deferred("a@t", With(kHello, {"250 ok", "451 4.7.1 DKIM signature required"}));
  EXPECT_EQ(deferred.dialogue->Result(), 0);
  EXPECT_EQ(
      deferred.dialogue->Failure().rfind("451 4.7.1 DKIM signature required; the receiver", 0), 0u);
  EXPECT_NE(deferred.dialogue->Failure().find("pelmar dkim keygen"), std::string::npos);
}

// The server took the message with its answer to the final dot; whatever
// follows QUIT (a wrong answer, a refusal, a close) must neither send it
// again nor return it to the sender.
TEST(SmtpDialogue, TheAnswerToTheDotDecides) {
  const std::vector<std::string> delivered =
      With(kHello, {"250 ok", "250 ok", "354 go", "250 queued"});
  // The empty text stands for a connection closed after QUIT: no reply is added, and the dialogue
  // is left waiting. The result must already be 1 by then, since the 250 to the data has set it.
  for (const char* quitReply : {"250 not 221", "554 bye", ""}) {
    std::vector<std::string> replies = delivered;
    if (*quitReply) replies.push_back(quitReply);
    Exchange run("a@t", replies);
    EXPECT_EQ(run.dialogue->Result(), 1) << quitReply;
    EXPECT_EQ(run.link.sent.back(), "QUIT") << quitReply;
    EXPECT_TRUE(run.link.HasLog("to=<a@t> id=id1 size=1234 Relay Success")) << quitReply;
    EXPECT_TRUE(run.link.handedOver.empty()) << quitReply;
  }
}

// A 502 to EHLO is not yet a refusal of the mail, since an older server may know HELO alone. A 502
// to HELO as well leaves no way to go on, so the message is returned and done with.
TEST(SmtpDialogue, HeloIsTriedOnceAfterRefusedEhlo) {
  Exchange ok("a@t", {"220 x", "502 no EHLO", "250 hi", "250 ok"});
  EXPECT_EQ(ok.link.sent[1], "HELO mx.here.example");
  EXPECT_EQ(ok.link.sent.back(), "RCPT To: <a@t>");
  Exchange refused("a@t", {"220 x", "502 no EHLO", "502 no HELO either"});
  EXPECT_TRUE(refused.ended);
  EXPECT_EQ(refused.dialogue->Result(), 1);
  EXPECT_EQ(refused.link.handedOver.size(), 1u);
}

// A 550 to the recipient would otherwise end in a return, but here the sender cannot be told.
// Reporting 1 would drop the message without notice, so the result stays 0 and the refusal is kept
// as the failure.
TEST(SmtpDialogue, ReturnMailThatCannotBeMadeKeepsTheMessage) {
  FakeLink link;
  link.makeOk = false;
  TSmtpDialogue dialogue(link, "me", "127.0.0.2", "", {"s@h", "a@t", "", 0}, nullptr);
  for (const char* reply : {"220 x", "250 x", "250 ok"}) ASSERT_TRUE(dialogue.OnReply(reply));
  EXPECT_FALSE(dialogue.OnReply("550 no"));
  EXPECT_EQ(dialogue.Result(), 0);
  EXPECT_EQ(dialogue.Failure(), "550 no");
  EXPECT_TRUE(link.HasLog("1 SMTP-CLIENT ERROR make return mail"));
}

TEST(SmtpDialogue, FailedSendEndsTheDialogue) {
  FakeLink link;
  link.sendOk = false;
  TSmtpDialogue dialogue(link, "me", "127.0.0.2", "", {"s@h", "a@t", "", 0}, nullptr);
  EXPECT_FALSE(dialogue.OnReply("220 x"));
  EXPECT_EQ(dialogue.Result(), 0);
  EXPECT_EQ(dialogue.Failure(), "");  // the link knows what failed
}

// The last argument allows AUTH in clear, as no TLS is used here. The shown form has a fixed mask,
// so neither the token nor the length of the password can be read from it.
TEST(SmtpDialogue, AuthPlainThenMailAndCredentialsNeverShown) {
  auto auth = std::make_unique<TSmtpAuthClient>("user", "secret");
  Exchange run("a@t", {"220 x", "250-relay", "250 AUTH LOGIN PLAIN", "235 ok", "250 ok"},
               std::move(auth), false, true, true);
  EXPECT_EQ(run.link.sent[1], "AUTH PLAIN " + Base64Encode(std::string("user\0user\0secret", 16)));
  EXPECT_EQ(run.link.shownLines[1], "AUTH PLAIN ********");
  EXPECT_EQ(run.link.sent[2], "MAIL From: <sender@here.example>");
  EXPECT_EQ(run.link.sent[3], "RCPT To: <a@t>");
}

// A refused AUTH is the smart host settings' fault: nothing is returned, the
// message waits as after a 4xx, and the refusal is an error in the log.
TEST(SmtpDialogue, RefusedAuthKeepsTheMessageQueued) {
  struct Case {
    const char* what;
    std::vector<std::string> replies;
  } cases[] = {
      {"LOGIN password",
       {"220 x", "250-relay", "250 AUTH LOGIN", "334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6",
        "535 5.7.8 authentication failed"}},
      {"PLAIN", {"220 x", "250 AUTH PLAIN", "535 5.7.8 authentication failed"}},
      {"mechanism", {"220 x", "250 AUTH CRAM-MD5", "504 5.5.4 mechanism not available"}},
  };
  for (const Case& c : cases) {
    Exchange run("a@t", c.replies, std::make_unique<TSmtpAuthClient>("user", "wrong"), false, true,
                 true);
    EXPECT_TRUE(run.ended) << c.what;
    EXPECT_EQ(run.dialogue->Result(), 0) << c.what;
    EXPECT_TRUE(run.link.transcripts.empty()) << c.what;
    EXPECT_TRUE(run.link.handedOver.empty()) << c.what;
    EXPECT_EQ(run.link.sent.back(), "QUIT") << c.what;
    EXPECT_EQ(run.dialogue->Failure(), c.replies.back()) << c.what;
    EXPECT_TRUE(run.link.HasLog("1 SMTP-CLIENT ERROR AUTH refused by 127.0.0.2 for user user"))
        << c.what;
    // The password is looked for both plain and in base64, the form in which LOGIN sends it. The
    // scripted replies must not contain the word, since error lines can quote them.
    for (const auto& line : run.link.logs) {
      EXPECT_EQ(line.find("wrong"), std::string::npos) << c.what;
      EXPECT_EQ(line.find(Base64Encode("wrong")), std::string::npos) << c.what;
    }
  }
}

TEST(SmtpDialogue, NoAuthOfferedEndsWithQuitAndNoResult) {
  auto auth = std::make_unique<TSmtpAuthClient>("user", "pw");
  Exchange run("a@t", {"220 x", "250 no auth here", "221 bye"}, std::move(auth), false, true, true);
  EXPECT_EQ(run.link.sent[1], "QUIT");
  EXPECT_EQ(run.link.sent[2], "QUIT");
  EXPECT_EQ(run.dialogue->Result(), 0);
}

}  // namespace
}  // namespace pelmar

namespace pelmar {
namespace {

const std::vector<std::string> kTlsHello = {"220 there ESMTP", "250-there", "250-STARTTLS",
                                            "250 AUTH LOGIN"};

// kTlsHello offers LOGIN before TLS and the second EHLO reply offers PLAIN, so the mechanism in
// sent[4] shows which offer was used. The extensions must be asked for again, because those heard
// in clear do not count after the handshake.
TEST(SmtpDialogue, StartTlsWhenOfferedThenEhloAgain) {
  Exchange run("a@t",
               With(kTlsHello, {"220 go ahead", "250-there", "250 AUTH PLAIN", "235 ok",
                                "250 sender ok", "250 ok", "354 go", "250 queued", "221 bye"}),
               std::make_unique<TSmtpAuthClient>("user", "pw"), true);
  EXPECT_EQ(run.dialogue->Result(), 1);
  ASSERT_GE(run.link.sent.size(), 4u);
  EXPECT_EQ(run.link.sent[0], "EHLO mx.here.example");
  EXPECT_EQ(run.link.sent[1], "STARTTLS");
  EXPECT_EQ(run.link.sent[2], "<handshake>");
  EXPECT_EQ(run.link.sent[3], "EHLO mx.here.example");
  // The mechanism offered under TLS decides, not the one offered in clear.
  EXPECT_EQ(run.link.sent[4], "AUTH PLAIN " + Base64Encode(std::string("user\0user\0pw", 12)));
}

// The same STARTTLS offer leads to different ends. Without credentials a refusal is not fatal, and
// the mail goes on in clear without a new EHLO; with credentials it ends in QUIT. After a failed
// handshake nothing more is sent, not even QUIT, and the message waits for another attempt.
TEST(SmtpDialogue, StartTlsOutcomes) {
  struct Case {
    const char* label;
    bool auth;
    bool linkTls;
    bool handshakeOk;
    std::vector<std::string> replies;  // after the EHLO reply
    std::vector<std::string> sent;     // after the first EHLO
    int result;
  } cases[] = {
      {"no TLS on the link: in clear as before",
       false,
       false,
       true,
       {"250 sender ok", "250 ok", "354 go", "250 queued", "221 bye"},
       {"MAIL From: <sender@here.example>", "RCPT To: <a@t>", "DATA", "<message>", "QUIT"},
       1},
      {"failed handshake: tried again later",
       false,
       true,
       false,
       {"220 go ahead"},
       {"STARTTLS", "<handshake>"},
       0},
      {"refused STARTTLS to an exchanger: on in clear, nothing returned",
       false,
       true,
       true,
       {"554 no TLS for you", "250 sender ok", "250 ok", "354 go", "250 queued", "221 bye"},
       {"STARTTLS", "MAIL From: <sender@here.example>", "RCPT To: <a@t>", "DATA", "<message>",
        "QUIT"},
       1},
      {"refused STARTTLS before AUTH: no credentials in clear",
       true,
       true,
       true,
       {"454 not now"},
       {"STARTTLS", "QUIT"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Exchange run("a@t", With(kTlsHello, c.replies),
                 c.auth ? std::make_unique<TSmtpAuthClient>("user", "pw") : nullptr, c.linkTls,
                 c.handshakeOk);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.dialogue->Result(), c.result);
    EXPECT_EQ(std::vector<std::string>(run.link.sent.begin() + 1, run.link.sent.end()), c.sent);
    EXPECT_TRUE(run.link.handedOver.empty());
  }
}

// A host without STARTTLS may be one whose offer a middlebox removed: the
// credentials stay here unless the host may have them in clear, and the
// message waits with the reason.
TEST(SmtpDialogue, CredentialsGoOnlyOverTls) {
  struct Case {
    const char* label;
    std::vector<std::string> replies;
    bool linkTls;
    bool plainAuth;
    std::string failure;  // empty: AUTH PLAIN goes out
  } cases[] = {
      {"no STARTTLS offered",
       {"220 x", "250-relay", "250 AUTH PLAIN"},
       true,
       false,
       "no STARTTLS offered: AUTH not sent in clear"},
      {"STARTTLS offered, no TLS here", With(kTlsHello, {}), false, false,
       "STARTTLS offered but TLS not available here: AUTH not sent in clear"},
      {"host allowed in clear", {"220 x", "250-relay", "250 AUTH PLAIN", "235 ok"}, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Exchange run("a@t", c.replies, std::make_unique<TSmtpAuthClient>("user", "pw"), c.linkTls, true,
                 c.plainAuth);
    if (c.failure.empty()) {
      EXPECT_EQ(run.link.sent[1].rfind("AUTH PLAIN ", 0), 0u);
      EXPECT_EQ(run.link.sent.back(), "MAIL From: <sender@here.example>");
      continue;
    }
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.link.sent, (std::vector<std::string>{"EHLO mx.here.example", "QUIT"}));
    EXPECT_EQ(run.dialogue->Result(), 0);
    EXPECT_EQ(run.dialogue->Failure(), c.failure);
    EXPECT_TRUE(run.link.HasLog("1 SMTP-CLIENT ERROR 127.0.0.2 for user user: " + c.failure +
                                "; the message stays queued"));
    EXPECT_TRUE(run.link.transcripts.empty());
  }
  // Under TLS from the first byte nothing is held back.
  FakeLink link;
  TSmtpDialogue dialogue(link, "mx.here.example", "127.0.0.2", "", {"s@h", "a@t", "id", 1},
                         std::make_unique<TSmtpAuthClient>("user", "pw"));
  // Called before the greeting, in place of a STARTTLS exchange. link.tls is still false here, so
  // being under TLS does not depend on the link being able to start it.
  dialogue.TlsRunning();
  for (const char* reply : {"220 there", "250-there", "250 AUTH PLAIN"}) dialogue.OnReply(reply);
  EXPECT_EQ(link.sent.back().rfind("AUTH PLAIN ", 0), 0u);
}

// The link could start TLS and the server offers it, so it is the TlsRunning call that keeps
// STARTTLS from being sent inside the existing session.
TEST(SmtpDialogue, NoStartTlsOnAConnectionAlreadyUnderTls) {
  FakeLink link;
  link.tls = true;
  TSmtpDialogue dialogue(link, "mx.here.example", "127.0.0.2", "", {"s@h", "a@t", "id", 1},
                         nullptr);
  dialogue.TlsRunning();
  for (const char* reply : {"220 there", "250-there", "250 STARTTLS"}) dialogue.OnReply(reply);
  EXPECT_EQ(link.sent, (std::vector<std::string>{"EHLO mx.here.example", "MAIL From: <s@h>"}));
}

}  // namespace
}  // namespace pelmar

namespace pelmar {
namespace {

// An exchanger that publishes TLS gets nothing in clear: the attempt ends
// before MAIL, with result 0, whatever keeps TLS from starting.
TEST(SmtpDialogue, RequiredTlsSendsNothingInClear) {
  struct Case {
    const char* label;
    std::vector<std::string> replies;
    bool linkTls;
    std::vector<std::string> sent;
    std::string failure;
  } cases[] = {
      {"no STARTTLS offered",
       {"220 x", "250-relay", "250 SIZE"},
       true,
       {"EHLO mx.here.example", "QUIT"},
       "TLS required: no STARTTLS offered"},
      {"no STARTTLS after HELO",
       {"220 x", "502 no EHLO", "250 hello"},
       true,
       {"EHLO mx.here.example", "HELO mx.here.example", "QUIT"},
       "TLS required: no STARTTLS offered"},
      {"STARTTLS refused",
       {"220 x", "250-relay", "250 STARTTLS", "454 not now"},
       true,
       {"EHLO mx.here.example", "STARTTLS", "QUIT"},
       "TLS required: STARTTLS refused (454 not now)"},
      {"no TLS here",
       {"220 x", "250-relay", "250 STARTTLS"},
       false,
       {"EHLO mx.here.example", "QUIT"},
       "TLS required: TLS not available here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeLink link;
    link.tls = c.linkTls;
    TSmtpDialogue dialogue(link, "mx.here.example", "127.0.0.2", "", {"s@h", "a@t", "id", 1},
                           nullptr);
    dialogue.RequireTls();
    bool more = true;
    // more keeps the answer to the last reply alone, and the loop does not stop at false. A row
    // must therefore end with the very reply that ends the dialogue.
    for (const std::string& reply : c.replies) more = dialogue.OnReply(reply);
    EXPECT_FALSE(more);
    EXPECT_EQ(link.sent, c.sent);
    EXPECT_EQ(dialogue.Result(), 0);
    EXPECT_EQ(dialogue.Failure(), c.failure);
    EXPECT_TRUE(link.transcripts.empty());
  }
}

// The protection the link reports goes into the log beside each delivery.
TEST(SmtpDialogue, DeliveryLogsItsProtection) {
  // FakeLink does not override Protection, so the other tests run with the default of the base
  // class; this link returns a fixed text to check that it reaches the log unchanged.
  struct ProtectedLink : FakeLink {
    std::string Protection() const override { return "dane (DANE-EE 3 1 1)"; }
  } link;
  link.tls = true;
  TSmtpDialogue dialogue(link, "mx.here.example", "127.0.0.2", "", {"s@h", "a@t", "id1$x", 1},
                         nullptr);
  dialogue.RequireTls();
  // The 220 go starts the handshake, 250 relay answers the second EHLO, and the two 250 ok are for
  // the sender and the recipient. The required TLS is met, so the delivery runs through to result
  // 1.
  for (const char* reply : {"220 x", "250-relay", "250 STARTTLS", "220 go", "250 relay", "250 ok",
                            "250 ok", "354 go", "250 queued", "221 bye"})
    dialogue.OnReply(reply);
  EXPECT_EQ(dialogue.Result(), 1);
  EXPECT_TRUE(link.HasLog("2 QUEUE-THREAD host=t[127.0.0.2] id=id1 tls=dane (DANE-EE 3 1 1)"));
}

}  // namespace
}  // namespace pelmar
