#include "acme/httpchallenge.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(HttpChallenge, AnswersOnlyThePublishedTokens) {
  // Port 0: any free one; the replies are asked for directly.
  THttpChallenge challenge(0);
  std::string error;
  challenge.Publish("mail.test", "tok_en-1", "tok_en-1.thumb", error);
  const struct {
    const char* request;
    const char* start;
    const char* body;
  } cases[] = {
      {"GET /.well-known/acme-challenge/tok_en-1 HTTP/1.1\r\nHost: mail.test\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "\r\n\r\ntok_en-1.thumb"},
      {"GET /.well-known/acme-challenge/other HTTP/1.1\r\n\r\n", "HTTP/1.1 404", "\r\n\r\n"},
      {"POST /.well-known/acme-challenge/tok_en-1 HTTP/1.1\r\n\r\n", "HTTP/1.1 404", "\r\n\r\n"},
      {"GET /.well-known/acme-challenge/../tok_en-1 HTTP/1.1\r\n\r\n", "HTTP/1.1 404", "\r\n\r\n"},
      {"GET /index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 404", "\r\n\r\n"},
      {"garbage", "HTTP/1.1 404", "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const std::string reply = challenge.Reply(c.request);
    EXPECT_EQ(reply.rfind(c.start, 0), 0u) << c.request;
    EXPECT_TRUE(reply.ends_with(c.body)) << c.request;
  }
  challenge.Withdraw();
  EXPECT_EQ(challenge.Reply(cases[0].request).rfind("HTTP/1.1 404", 0), 0u);
}

}  // namespace
}  // namespace pelmar
