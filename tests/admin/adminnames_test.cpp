// The user and alias verbs compare names without regard to case, as the
// engine finds mailboxes and aliases, and refuse an alias that would take a
// user's mail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "admin/admin.h"
#include "foundation/tempdir.h"

namespace pelmar {
namespace {

using testing::ReadAll;
using testing::WriteAll;

const char kUsers[] = "alice\tSecret1!\r\nBob\tSecret1!\r\n#carol\tSecret1!\r\n";
const char kAliases[] = "staff: alice,\r\n\tbob\r\n#old: alice\r\n";

// Runs a verb with `password` on its standard input.
int RunVerb(const std::string& dataDir, const std::vector<std::string>& words,
            const std::string& password) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return -1;
  const std::string line = password + "\n";
  if (::write(pipeEnds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return -1;
  ::close(pipeEnds[1]);
  const int saved = ::dup(0);
  ::dup2(pipeEnds[0], 0);
  ::close(pipeEnds[0]);
  const int status = RunAdmin({dataDir, true}, words);
  ::dup2(saved, 0);
  ::close(saved);
  return status;
}

TEST(AdminNames, VerbsAreCaseBlindAndAliasesDontShadowUsers) {
  struct TCase {
    std::vector<std::string> words;
    int status;
    const char* users;    // user.conf afterwards (nullptr: unchanged)
    const char* aliases;  // aliases.conf afterwards (nullptr: unchanged)
  };
  const TCase cases[] = {
      {{"user", "passwd", "ALICE"},
       0,
       "alice\t==TmV3MSFwYXNzd29yZA==\r\nBob\tSecret1!\r\n#carol\tSecret1!\r\n",
       nullptr},
      {{"user", "disable", "bob"},
       0,
       "alice\tSecret1!\r\n#Bob\t==U2VjcmV0MSE=\r\n#carol\tSecret1!\r\n",
       nullptr},
      {{"user", "enable", "CAROL"},
       0,
       "alice\tSecret1!\r\nBob\tSecret1!\r\ncarol\t==U2VjcmV0MSE=\r\n",
       nullptr},
      {{"user", "remove", "BOB"}, 0, "alice\tSecret1!\r\n#carol\tSecret1!\r\n", nullptr},
      {{"user", "add", "Alice"}, 1, nullptr, nullptr},
      {{"user", "add", "STAFF"}, 1, nullptr, nullptr},  // the alias would take its mail
      {{"user", "add", "old"},                          // a disabled alias takes nothing
       0,
       "alice\tSecret1!\r\nBob\tSecret1!\r\n#carol\tSecret1!\r\nold\t==TmV3MSFwYXNzd29yZA==\r\n",
       nullptr},
      {{"user", "passwd", "dave"}, 1, nullptr, nullptr},
      {{"alias", "add", "ALICE", "bob"}, 1, nullptr, nullptr},
      {{"alias", "add", "Carol", "bob"}, 1, nullptr, nullptr},  // a disabled user too
      {{"alias", "add", "bob", "BOB", "/var/mail/archive"},
       0,
       nullptr,
       "staff: alice,\r\n\tbob\r\n#old: alice\r\nbob:BOB,/var/mail/archive\r\n"},
      {{"alias", "add", "Staff", "carol"}, 1, nullptr, nullptr},
      {{"alias", "remove", "STAFF"}, 0, nullptr, "#old: alice\r\n"},
  };
  for (const TCase& c : cases) {
    testing::TTempDir dir;
    WriteAll(dir / "user.conf", kUsers);
    WriteAll(dir / "aliases.conf", kAliases);
    std::string label;
    for (const std::string& word : c.words) label += word + " ";
    EXPECT_EQ(RunVerb(dir.Path(), c.words, "New1!password"), c.status) << label;
    EXPECT_EQ(ReadAll(dir / "user.conf"), c.users ? c.users : kUsers) << label;
    EXPECT_EQ(ReadAll(dir / "aliases.conf"), c.aliases ? c.aliases : kAliases) << label;
  }
}

}  // namespace
}  // namespace pelmar
