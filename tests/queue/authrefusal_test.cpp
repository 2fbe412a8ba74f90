// The advice after a refusal for want of authentication.
#include <gtest/gtest.h>

#include "queue/authrefusal.h"

namespace pelmar {
namespace {

TEST(AuthRefusal, Replies) {
  const struct {
    const char* reply;
    bool spf, dkim, dmarc;
  } advised[] = {
      {"550-5.7.26 This mail is unauthenticated, which poses a security risk", true, true, true},
      {"550 5.7.515 Access denied, sending domain does not meet the required authentication", true,
       true, true},
      {"550 5.7.1 Message rejected: SPF check failed", true, false, false},
      {"550 5.7.1 Rejected: DKIM signature missing and DMARC policy", false, true, true},
      {"421 4.7.26 Unauthenticated email is not accepted; try again", true, true, true},
      {"451 4.7.1 Temporarily deferred: DMARC temperror", false, false, true},
  };
  for (const auto& c : advised) {
    const std::string advice = AuthRefusalAdvice(c.reply);
    // A row with no advice at all must stop here, because an empty string would satisfy the
    // searches below for each flag that is false.
    ASSERT_FALSE(advice.empty()) << c.reply;
    EXPECT_EQ(advice.find("SPF record") != std::string::npos, c.spf) << c.reply;
    EXPECT_EQ(advice.find("pelmar dkim keygen") != std::string::npos, c.dkim) << c.reply;
    EXPECT_EQ(advice.find("_dmarc.") != std::string::npos, c.dmarc) << c.reply;
  }
  // Near misses, each giving an empty string. "550 5.7.1 Relaying denied" has a code that earns
  // advice above when its text names SPF, and "550 SPF" names SPF but lacks the enhanced status
  // code, so neither half is enough alone.
  for (const char* other : {"550 5.1.1 User unknown", "550 5.7.1 Relaying denied",
                            "452 4.2.2 Mailbox full", "550 SPF", "250 OK", ""})
    EXPECT_EQ(AuthRefusalAdvice(other), "") << other;
}

}  // namespace
}  // namespace pelmar
