// The UID store: its file name can't leave the data directory, records
// survive a round trip (UIDs with blanks, CR LF on disk), and saving keeps
// only what the server still lists.
#include "automua/uiddb.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/md5.h"
#include "foundation/tempdir.h"

namespace pelmar {
namespace {

using testing::ReadAll;
using testing::TTempDir;
using testing::WriteAll;

// Every name a file name can hold is kept as the account names it ('%',
// blanks, CP932, control bytes); only '/' and NUL are escaped, and a name
// too long for a file name is shortened with its digest.
TEST(UidStorePath, StaysOneFileOfTheDataDirectory) {
  const std::string longUser(300, 'u');
  const std::string longName = "Uid.pop." + longUser;
  struct {
    std::string server;
    std::string user;
    std::string name;
  } cases[] = {
      {"pop.example", "bob", "Uid.pop.example.bob"},
      {"10.0.0.1", "bob.smith", "Uid.10.0.0.1.bob.smith"},
      {"..", "..", "Uid......"},
      {"../../etc", "x", "Uid...%2F..%2Fetc.x"},
      {"pop", "/tmp/evil", "Uid.pop.%2Ftmp%2Fevil"},
      {"pop", "user%example.com", "Uid.pop.user%example.com"},
      {"pop", "a%2Fb", "Uid.pop.a%2Fb"},
      {"pop", "\x89\xd4\x8e\x71 x", "Uid.pop.\x89\xd4\x8e\x71 x"},
      {"pop", "a\nb", "Uid.pop.a\nb"},
      {"pop", std::string("a\0b", 3), "Uid.pop.a%00b"},
      {"pop", longUser, longName.substr(0, 222) + "%" + Md5Hex(longName)},
  };
  for (const auto& c : cases) {
    std::string path = UidStorePath("/data/", c.server, c.user);
    EXPECT_EQ(path, "/data/" + c.name) << c.server << " " << c.user;
    EXPECT_EQ(path.find('/', 6), std::string::npos);
    EXPECT_LE(path.size() - 6, 255u);
  }
}

// A store this program wrote under its earlier escaped name (CP932, CR LF)
// is still found, and renamed to the name it has now.
TEST(UidStoreFile, AStoreUnderTheEarlierNameIsRenamed) {
  TTempDir dir;
  const std::string records = "1700000000 \x83\x86\x81\x5b\x83\x55-1\r\n1700000060 two\r\n";
  WriteAll(dir / "Uid.pop.example.user%25example.com", records);
  const std::string path = UidStoreFile(dir.Path(), "pop.example", "user%example.com");
  EXPECT_EQ(path, dir / "Uid.pop.example.user%example.com");
  EXPECT_EQ(ReadAll(path), records);
  EXPECT_FALSE(std::filesystem::exists(dir / "Uid.pop.example.user%25example.com"));
  TUidDbList store;
  ASSERT_TRUE(store.LoadUids(path));
  EXPECT_NE(store.FindUid("\x83\x86\x81\x5b\x83\x55-1"), nullptr);
  // The store under the name it has now wins over an earlier one left beside it.
  WriteAll(dir / "Uid.pop.example.user%25example.com", "1 old\r\n");
  EXPECT_EQ(UidStoreFile(dir.Path(), "pop.example", "user%example.com"), path);
  EXPECT_EQ(ReadAll(path), records);
  // No store at all: the name it gets, and nothing is created.
  EXPECT_EQ(UidStoreFile(dir.Path(), "pop.example", "new%user"), dir / "Uid.pop.example.new%user");
  EXPECT_FALSE(std::filesystem::exists(dir / "Uid.pop.example.new%user"));
}

TEST(TUidDbList, MissingFileIsEmptyAndNotCreated) {
  TTempDir dir;
  TUidDbList store;
  EXPECT_TRUE(store.LoadUids(dir / "Uid.pop.bob"));
  EXPECT_EQ(store.Count(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "Uid.pop.bob"));
}

TEST(TUidDbList, LoadFindAddAndSaveListedOnly) {
  TTempDir dir;
  const std::string path = dir / "Uid.pop.bob";
  WriteAll(path, "1700000000 abc\r\nnoblank\r\n1700000060 with two blanks\n1700000120 abc\r\n");
  TUidDbList store;
  ASSERT_TRUE(store.LoadUids(path));
  ASSERT_EQ(store.Count(), 3);
  ASSERT_NE(store.FindUid("abc"), nullptr);
  EXPECT_EQ(store.FindUid("abc")->FirstSeen, 1700000000);  // the first match
  ASSERT_NE(store.FindUid("with two blanks"), nullptr);
  EXPECT_EQ(store.FindUid("ABC"), nullptr);
  EXPECT_EQ(store.FindUid("with"), nullptr);

  store.AddUid(1700000200, "new");
  const std::string withNul("n\0ul", 4);  // a server's UID is kept whole
  store.AddUid(1700000300, withNul);
  ASSERT_TRUE(store.SaveUids({"new", "with two blanks", "unknown", withNul}));
  EXPECT_EQ(ReadAll(path),
            "1700000060 with two blanks\r\n1700000200 new\r\n1700000300 " + withNul + "\r\n");
  ASSERT_TRUE(store.LoadUids(path));
  EXPECT_NE(store.FindUid(withNul), nullptr);
  ASSERT_TRUE(store.SaveUids({}));
  EXPECT_EQ(ReadAll(path), "");
}

}  // namespace
}  // namespace pelmar
