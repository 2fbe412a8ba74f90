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
  WriteAll(dir / "user.conf",
           "alice\tplain\r\nbob\t==U2VjcmV0MSE=\r\n#carol\tx\r\n# note\r\nnotab\r\n");
  std::vector<std::string> errors;
  std::vector<TUserLine> users = ReadUserConf(dir / "user.conf", errors);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].name, "alice");
  EXPECT_EQ(users[0].password, "plain");
  EXPECT_EQ(users[1].password, "Secret1!");
}

// Names and passwords a box path or a rewrite could not keep are refused
// with file and line; the users around them stay.
TEST(UsersTest, UnusableNamesAndPasswordsAreRefusedWithTheirLine) {
  pelmar::testing::TTempDir dir;
  const std::string path = dir / "user.conf";
  WriteAll(path,
           "# \x83\x86\x81\x5b\x83\x55\r\n"   // 1 a CP932 comment
           "\x89\xd4\x8e\x71\tpass\ttab\r\n"  // 2 kept, TAB in the password
           "al" +
               std::string(1, '\0') +
               "ice\tSecret1!\r\n"   // 3 NUL in the name
               "bob\tbad\x1bpw\r\n"  // 4 ESC in the password
               "carol\t==YQBi\r\n"   // 5 "a", NUL, "b" in Base64
               "../x\tSecret1!\r\n"  // 6 '/' in the name
               "..\tSecret1!\r\n"    // 7
               "\tSecret1!\r\n"      // 8 no name
               "dave\t==YWI=\r\n");  // 9 kept: padding only
  std::vector<std::string> errors;
  std::vector<TUserLine> users = ReadUserConf(path, errors);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].name, "\x89\xd4\x8e\x71");
  EXPECT_EQ(users[0].password, "pass\ttab");
  EXPECT_EQ(users[1].name, "dave");
  EXPECT_EQ(users[1].password, "ab");
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Control Character [" + path + ":3]", "Control Character [" + path + ":4]",
                        "Control Character [" + path + ":5]", "Bad Box Name [" + path + ":6]",
                        "Bad Box Name [" + path + ":7]", "Bad Box Name [" + path + ":8]"}));
  // A password that could not be read back is not written.
  const std::string before = ReadAll(path);
  EXPECT_FALSE(ChangeUserPassword(path, "dave", std::string("p\0w", 3)));
  EXPECT_EQ(ReadAll(path), before);
}

// A name in another letter case is the same user, as for its mailbox.
TEST(UsersTest, ChangeRewritesEveryLineOfTheNameAndKeepsTheRest) {
  pelmar::testing::TTempDir dir;
  WriteAll(dir / "user.conf",
           "# users\r\nalice\told\r\nAlice\tother\r\n#alice\tgone\r\nbob\tx\r\nalicia\ty\r\n");
  ASSERT_TRUE(ChangeUserPassword(dir / "user.conf", "ALICE", "New1!pass"));
  EXPECT_EQ(
      ReadAll(dir / "user.conf"),
      "# users\r\nalice\t==TmV3MSFwYXNz\r\nAlice\t==TmV3MSFwYXNz\r\n#alice\t==TmV3MSFwYXNz\r\n"
      "bob\tx\r\nalicia\ty\r\n");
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
        EXPECT_TRUE(ChangeUserPassword(dir / "user.conf", "u" + std::to_string(i),
                                       "Pw" + std::to_string(n)));
    });
  for (auto& thread : threads) thread.join();
  std::vector<std::string> errors;
  std::vector<TUserLine> users = ReadUserConf(dir / "user.conf", errors);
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
  std::vector<std::string> errors;
  std::vector<TUserLine> users = ReadUserConf(dir / "user.conf", errors);
  ASSERT_EQ(users.size(), 4u);
  for (size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(users[i].name, names[i]);
    EXPECT_EQ(users[i].password, "Pw29") << users[i].name;
  }
  EXPECT_TRUE(ReadAll(dir / "user.conf").starts_with("# \x83\x86\x81\x5b\x83\x55\r\n"));
}

}  // namespace
}  // namespace pelmar
