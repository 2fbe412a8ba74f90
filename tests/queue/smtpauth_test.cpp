/*
 * Checks the client side of SMTP authentication without a connection. EHLO lines choose the
 * mechanism, then a server reply passed to Next gives the line to send with a masked form for
 * display, or reports success. The client keeps its place between calls, so replies must be passed
 * in the order the server would send them.
 */
#include "queue/smtpauth.h"

#include <gtest/gtest.h>

#include "foundation/base64.h"

namespace pelmar {
namespace {

// The second row shows that a later line does not override the first: LOGIN stands although
// CRAM-MD5 follows. Where one line names several mechanisms, CRAM-MD5 wins in the third row and
// PLAIN beats LOGIN in the first.
TEST(SmtpAuthClient, MethodFromTheFirstAuthLine) {
  struct Case {
    std::vector<const char*> lines;
    int method;
  } cases[] = {
      {{"250-mx.example", "250-SIZE", "250 AUTH LOGIN PLAIN"}, TSmtpAuthClient::kPlain},
      {{"250-AUTH=LOGIN", "250-AUTH LOGIN CRAM-MD5"}, TSmtpAuthClient::kLogin},
      {{"250-AUTH PLAIN LOGIN CRAM-MD5"}, TSmtpAuthClient::kCramMd5},
      {{"250-PIPELINING", "250 8BITMIME"}, TSmtpAuthClient::kNone},
  };
  for (const Case& c : cases) {
    TSmtpAuthClient auth("u", "p");
    for (const char* line : c.lines) auth.CheckEhloLine(line);
    EXPECT_EQ(auth.Method, c.method) << c.lines.back();
  }
}

TEST(SmtpAuthClient, PlainSendsOneMaskedToken) {
  TSmtpAuthClient auth("user", "secret");
  auth.Method = TSmtpAuthClient::kPlain;
  auto next = auth.Next(250, "250 AUTH PLAIN");
  // The explicit length of 16 (4 + 1 + 4 + 1 + 6) is needed because the token holds NUL bytes;
  // without it the string would end after the first user.
  EXPECT_EQ(next.Line, "AUTH PLAIN " + Base64Encode(std::string("user\0user\0secret", 16)));
  EXPECT_EQ(next.Shown, "AUTH PLAIN ********");
  EXPECT_TRUE(auth.Next(235, "235 ok").Success);
}

TEST(SmtpAuthClient, LoginAnswersUserThenPassword) {
  TSmtpAuthClient auth("user", "a-much-longer-password");
  auth.Method = TSmtpAuthClient::kLogin;
  EXPECT_EQ(auth.Next(250, "250 AUTH LOGIN").Line, "AUTH LOGIN");
  auto user = auth.Next(334, "334 VXNlcm5hbWU6");
  EXPECT_EQ(user.Line, Base64Encode("user"));
  EXPECT_EQ(user.Shown, "********");
  auto password = auth.Next(334, "334 UGFzc3dvcmQ6");
  EXPECT_EQ(password.Line, Base64Encode("a-much-longer-password"));
  EXPECT_EQ(password.Shown, "********");  // the same length whatever the password
  EXPECT_TRUE(auth.Next(235, "235 ok").Success);
}

TEST(SmtpAuthClient, CramMd5AnswersTheChallenge) {
  // The worked example of RFC 2195.
  EXPECT_EQ(
      CramMd5Response("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
      "tim b913a602c7eda7a495b4e6e7334d3890");
  TSmtpAuthClient auth("tim", "tanstaaftanstaaf");
  auth.Method = TSmtpAuthClient::kCramMd5;
  EXPECT_EQ(auth.Next(250, "250 AUTH CRAM-MD5").Line, "AUTH CRAM-MD5");
  auto answer = auth.Next(334, "334 " + Base64Encode("<1896.697170952@postoffice.reston.mci.net>"));
  EXPECT_EQ(Base64Decode(answer.Line), "tim b913a602c7eda7a495b4e6e7334d3890");
  EXPECT_EQ(answer.Shown, "********");
  EXPECT_TRUE(auth.Next(235, "235 ok").Success);
}

TEST(SmtpAuthClient, UnexpectedRepliesGiveQuit) {
  TSmtpAuthClient none("u", "p");
  EXPECT_EQ(none.Next(250, "250 HELP").Line, "QUIT");  // no method offered
  TSmtpAuthClient login("u", "p");
  login.Method = TSmtpAuthClient::kLogin;
  login.Next(250, "250 AUTH LOGIN");
  EXPECT_EQ(login.Next(235, "235 too early").Line, "QUIT");
  // The early 235 does not move the exchange on, so it cannot pass for a login before the
  // credentials are sent.
  EXPECT_EQ(login.Step, 1);
  TSmtpAuthClient cram("u", "p");
  cram.Method = TSmtpAuthClient::kCramMd5;
  cram.Next(250, "250 AUTH CRAM-MD5");
  EXPECT_EQ(cram.Next(334, "334").Line, "QUIT");  // no challenge text
}

}  // namespace
}  // namespace pelmar
