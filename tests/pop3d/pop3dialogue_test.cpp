// The POP3 server dialogue driven by golden transcripts, without a socket:
// each file of tests/pop3d/data is a table of sessions (see
// tests/lib/transcripttest.h).
#include <gtest/gtest.h>

#include "lib/transcripttest.h"
#include "pop3d/pop3server.h"

namespace pelmar {
namespace {

class Pop3Transcript : public ::testing::TestWithParam<const char*> {};

TEST_P(Pop3Transcript, MatchesItsReference) {
  test::RunTranscripts<TPop3Server>(GetParam(), "POP3-SERVER");
}

INSTANTIATE_TEST_SUITE_P(Files, Pop3Transcript, ::testing::Values("login", "transaction"));

}  // namespace
}  // namespace pelmar
