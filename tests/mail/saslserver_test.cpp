// The servers' login exchanges, exchange by exchange.
#include "mail/saslserver.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/base64.h"
#include "foundation/md5.h"

namespace pelmar {
namespace {

using TKind = TSaslServer::TStep::TKind;

// Passed to each server as its CRAM-MD5 challenge. Being fixed, it lets CramAnswer work out the
// matching digest in advance.
constexpr const char* kStamp = "<12345.678@mx.test>";

// Stands in for the user database. An unknown user gives nullopt, which is distinct from having an
// empty password.
std::optional<std::string> PasswordOf(const std::string& user) {
  if (user == "alice") return std::string("Secr3t!pw");
  return std::nullopt;
}

std::string B64(std::string_view text) { return Base64Encode(text); }

// Builds the client's side of CRAM-MD5: the user name, a space and the hex digest of the stamp
// keyed with the password, all in Base64. The password itself is not sent.
std::string CramAnswer(const std::string& user, const std::string& password) {
  return B64(user + " " + DigestHex(HmacMd5(kStamp, password)));
}

// One login from the AUTH command to its end. The answers are fed in one per challenge, so both
// lists have the same length in every case below.
struct Exchange {
  const char* label;
  std::string command;
  bool plainAllowed;
  std::vector<std::string> answers;
  std::vector<std::string> challenges;  // every 334 line sent, in order
  TKind end;
  std::string endReply;  // kRefused: the reply
  std::string user;      // kDone / kFailed
};

TEST(SmtpAuthServer, Exchanges) {
  // The explicit length keeps the zero bytes, at which a plain C string would end. It counts the
  // empty authorization name, two separators, "alice" and the password: 0 + 1 + 5 + 1 + 9 = 16.
  const std::string plain = B64(std::string("\0alice\0Secr3t!pw", 16));
  // The cases separate two bad endings. Wrong credentials, an unknown user or acting for someone
  // else give kFailed with the user who tried to log in: alice, not bob, when she acts for bob. A
  // cancelled, undecodable or disallowed exchange gives kRefused with a finished reply line.
  // Without plainAllowed, PLAIN is refused even with the right password, while CRAM-MD5 still
  // works.
  const Exchange cases[] = {
      {"PLAIN with initial response",
       "AUTH PLAIN " + plain,
       true,
       {},
       {},
       TKind::kDone,
       "",
       "alice"},
      {"PLAIN after an empty challenge",
       "AUTH plain",
       true,
       {plain},
       {"334 "},
       TKind::kDone,
       "",
       "alice"},
      {"PLAIN naming itself as authorization",
       "AUTH PLAIN " + B64(std::string("alice\0alice\0Secr3t!pw", 21)),
       true,
       {},
       {},
       TKind::kDone,
       "",
       "alice"},
      {"PLAIN acting for another",
       "AUTH PLAIN " + B64(std::string("bob\0alice\0Secr3t!pw", 19)),
       true,
       {},
       {},
       TKind::kFailed,
       "",
       "alice"},
      {"PLAIN wrong password",
       "AUTH PLAIN " + B64(std::string("\0alice\0wrong", 12)),
       true,
       {},
       {},
       TKind::kFailed,
       "",
       "alice"},
      {"PLAIN unknown user",
       "AUTH PLAIN " + B64(std::string("\0mallory\0Secr3t!pw", 18)),
       true,
       {},
       {},
       TKind::kFailed,
       "",
       "mallory"},
      {"PLAIN in clear off loopback",
       "AUTH PLAIN " + plain,
       false,
       {},
       {},
       TKind::kRefused,
       "538 Encryption required for requested authentication mechanism",
       ""},
      {"LOGIN",
       "AUTH LOGIN",
       true,
       {B64("alice"), B64("Secr3t!pw")},
       {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6"},
       TKind::kDone,
       "",
       "alice"},
      {"LOGIN with the user in the command",
       "AUTH LOGIN " + B64("alice"),
       true,
       {B64("Secr3t!pw")},
       {"334 UGFzc3dvcmQ6"},
       TKind::kDone,
       "",
       "alice"},
      {"LOGIN wrong password",
       "AUTH LOGIN",
       true,
       {B64("alice"), B64("Secr3t!pW")},
       {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6"},
       TKind::kFailed,
       "",
       "alice"},
      {"CRAM-MD5 in clear",
       "AUTH CRAM-MD5",
       false,
       {CramAnswer("alice", "Secr3t!pw")},
       {"334 " + B64(kStamp)},
       TKind::kDone,
       "",
       "alice"},
      {"CRAM-MD5 wrong digest",
       "AUTH CRAM-MD5",
       false,
       {CramAnswer("alice", "nope")},
       {"334 " + B64(kStamp)},
       TKind::kFailed,
       "",
       "alice"},
      {"cancel",
       "AUTH LOGIN",
       true,
       {"*"},
       {"334 VXNlcm5hbWU6"},
       TKind::kRefused,
       "501 Authentication canceled",
       ""},
      {"answer that is no Base64",
       "AUTH PLAIN",
       true,
       {"AGFsaWNl!"},
       {"334 "},
       TKind::kRefused,
       "501 Cannot decode response",
       ""},
      {"padding is no part of the password",
       "AUTH PLAIN " + B64(std::string("\0alice\0Secr3t!p", 15)),
       true,
       {},
       {},
       TKind::kFailed,
       "",
       "alice"},
      {"unknown mechanism",
       "AUTH GSSAPI",
       true,
       {},
       {},
       TKind::kRefused,
       "504 Unrecognized authentication type",
       ""},
      {"no mechanism",
       "AUTH",
       true,
       {},
       {},
       TKind::kRefused,
       "501 Syntax error in parameters scanning \"AUTH\"",
       ""},
  };
  for (const Exchange& c : cases) {
    SCOPED_TRACE(c.label);
    // A server object holds the state of one exchange, so each case gets its own.
    TSaslServer auth(PasswordOf, kStamp);
    TSaslServer::TStep step = auth.Start(c.command, c.plainAllowed);
    std::vector<std::string> challenges;
    size_t next = 0;
    // A command that carries its initial response may finish in Start, and then the loop doesn't
    // run. LOGIN without a user name goes round twice, once for the name and once for the
    // password.
    while (step.Kind == TKind::kChallenge) {
      challenges.push_back(step.Reply);
      // Stops the test when the server asks for more than the case provides, before the index runs
      // past the answers.
      ASSERT_LT(next, c.answers.size());
      step = auth.Answer(c.answers[next++]);
    }
    EXPECT_EQ(challenges, c.challenges);
    EXPECT_EQ(step.Kind, c.end);
    // Reply is compared only for a refusal and User only for the other endings, since each case
    // fills in just the field that belongs to its end.
    if (c.end == TKind::kRefused) {
      EXPECT_EQ(step.Reply, c.endReply);
    } else {
      EXPECT_EQ(step.User, c.user);
    }
  }
}

TEST(SmtpAuthServer, OffersCleartextMechanismsOnlyWhenAllowed) {
  // The list sent to clients follows the same flag as Start, so a mechanism that would be refused
  // with 538 isn't offered.
  EXPECT_STREQ(TSaslServer::Mechanisms(true), "PLAIN LOGIN CRAM-MD5");
  EXPECT_STREQ(TSaslServer::Mechanisms(false), "CRAM-MD5");
}

TEST(SmtpAuthServer, StrictBase64) {
  EXPECT_EQ(DecodeBase64Strict("YWJj"), "abc");
  EXPECT_EQ(DecodeBase64Strict("YWI="), "ab");
  EXPECT_EQ(DecodeBase64Strict("YQ=="), "a");
  EXPECT_EQ(DecodeBase64Strict(""), "");
  // Strict means that nothing is skipped or repaired: a length that is no multiple of four,
  // padding before the end and a space inside are each rejected.
  EXPECT_FALSE(DecodeBase64Strict("YWJ"));
  EXPECT_FALSE(DecodeBase64Strict("Y=Jj"));
  EXPECT_FALSE(DecodeBase64Strict("YW J"));
}

}  // namespace
}  // namespace pelmar
