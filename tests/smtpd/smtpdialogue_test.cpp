// The SMTP server dialogue driven by golden transcripts, without a socket:
// each file of tests/smtpd/data is a table of sessions (see
// tests/lib/transcripttest.h).
#include <gtest/gtest.h>

#include "lib/transcripttest.h"
#include "smtpd/smtpserver.h"

namespace pelmar {
namespace {

class SmtpTranscript : public ::testing::TestWithParam<const char*> {};

TEST_P(SmtpTranscript, MatchesItsReference) {
  test::RunTranscripts<TSmtpServer>(GetParam(), "SMTP-SERVER");
}

INSTANTIATE_TEST_SUITE_P(Files, SmtpTranscript,
                         ::testing::Values("commands", "envelope", "data", "auth"));

}  // namespace
}  // namespace pelmar
