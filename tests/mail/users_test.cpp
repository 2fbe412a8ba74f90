// "user.conf": reading users and changing one user's password.
#include "mail/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "foundation/tempdir.h"

namespace pelmar {
namespace {

using pelmar::testing::ReadAll;
using pelmar::testing::WriteAll;

TEST(UsersTest, ReadsEnabledUsersInBothPasswordForms) {
  pelmar::testing::TTempDir dir;
  WriteAll(dir / "user.conf", "alice\tplain\r\nbob\t==U2VjcmV0MSE=\r\n#carol\tx\r\n# note\r\nnotab\r\n");
  std::vector<TUserLine> users = ReadUserConf(dir / "user.conf");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].name, "alice");
  EXPECT_EQ(users[0].password, "plain");
  EXPECT_EQ(users[1].password, "Secret1!");
}

TEST(UsersTest, ChangeRewritesEveryLineOfTheNameAndKeepsTheRest) {
  pelmar::testing::TTempDir dir;
  WriteAll(dir / "user.conf", "# users\r\nalice\told\r\nAlice\tother\r\n#alice\tgone\r\nbob\tx\r\n");
  ASSERT_TRUE(ChangeUserPassword(dir / "user.conf", "alice", "New1!pass"));
  EXPECT_EQ(ReadAll(dir / "user.conf"),
            "# users\r\nalice\t==TmV3MSFwYXNz\r\nAlice\tother\r\n#alice\t==TmV3MSFwYXNz\r\nbob\tx\r\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "user.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UsersTest, ConcurrentChangesAreNotLost) {
  pelmar::testing::TTempDir dir;
  std::string file;
  for (int i = 0; i < 8; ++i) file += "u" + std::to_string(i) + "\told\r\n";
  WriteAll(dir / "user.conf", file);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 5; ++n)
        EXPECT_TRUE(ChangeUserPassword(dir / "user.conf", "u" + std::to_string(i), "Pw" + std::to_string(n)));
    });
  for (auto& thread : threads) thread.join();
  std::vector<TUserLine> users = ReadUserConf(dir / "user.conf");
  ASSERT_EQ(users.size(), 8u);
  for (const TUserLine& user : users) EXPECT_EQ(user.password, "Pw4") << user.name;
}

// The POP3 password change and another process's change (the account
// verbs, a second server) of the same file: each rewrites the whole file, so
// without one lock across processes the later rename drops the other's line.
TEST(UsersTest, ChangesFromSeveralProcessesAreNotLost) {
  pelmar::testing::TTempDir dir;
  // CP932 names ("\x83\x86" is a katakana yu) and CR LF, as stored.
  const std::string names[] = {"\x83\x86\x81\x5b\x83\x55", "bob", "\x89\xd4\x8e\x71", "dave"};
  std::string file = "# \x83\x86\x81\x5b\x83\x55\r\n";
  for (const std::string& name : names) file += name + "\t==b2xk\r\n";
  WriteAll(dir / "user.conf", file);
  std::vector<pid_t> children;
  for (const std::string& name : names) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = true;
      for (int n = 0; n < 30; ++n)
        ok = ChangeUserPassword(dir / "user.conf", name, "Pw" + std::to_string(n)) && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<TUserLine> users = ReadUserConf(dir / "user.conf");
  ASSERT_EQ(users.size(), 4u);
  for (size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(users[i].name, names[i]);
    EXPECT_EQ(users[i].password, "Pw29") << users[i].name;
  }
  EXPECT_TRUE(ReadAll(dir / "user.conf").starts_with("# \x83\x86\x81\x5b\x83\x55\r\n"));
}

}  // namespace
}  // namespace pelmar
