// The IMAP server dialogue driven by golden transcripts, without a socket:
// each file of tests/imapd/data is a table of sessions (see
// tests/lib/transcripttest.h).
#include <gtest/gtest.h>

#include "imapd/headerfile.h"
#include "imapd/imapserver.h"
#include "lib/transcripttest.h"

namespace pelmar {
namespace {

class ImapTranscript : public ::testing::TestWithParam<const char*> {};

TEST_P(ImapTranscript, MatchesItsReference) {
  // The folders' header caches are written on a thread of their own.
  test::RunTranscripts<TImapServer>(GetParam(), "IMAP-SERVER", WaitForHeaderFiles);
}

INSTANTIATE_TEST_SUITE_P(Files, ImapTranscript,
                         ::testing::Values("login", "mailbox", "folders", "fetch", "search",
                                           "condstore"));

}  // namespace
}  // namespace pelmar
