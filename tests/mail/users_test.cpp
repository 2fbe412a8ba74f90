// "user.conf": reading users and changing one user's password.
#include "mail/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace pelmar
