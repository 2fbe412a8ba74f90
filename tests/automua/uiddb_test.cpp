// The UID store: its file name can't leave the data directory, records
// survive a round trip (UIDs with blanks, CR LF on disk), and saving keeps
// only what the server still lists.
#include "automua/uiddb.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/tempdir.h"

namespace pelmar {
namespace {

using testing::ReadAll;
using testing::TTempDir;
using testing::WriteAll;

TEST(UidStorePath, StaysOneFileOfTheDataDirectory) {
  struct {
    const char* server;
    const char* user;
    const char* name;
  } cases[] = {
      {"pop.example", "bob", "Uid.pop.example.bob"},
      {"10.0.0.1", "bob.smith", "Uid.10.0.0.1.bob.smith"},
      {"..", "..", "Uid......"},
      {"../../etc", "x", "Uid...%2F..%2Fetc.x"},
      {"pop", "/tmp/evil", "Uid.pop.%2Ftmp%2Fevil"},
      {"pop", "a%2Fb", "Uid.pop.a%252Fb"},
      {"pop", "a\nb", "Uid.pop.a%0Ab"},
  };
  for (const auto& c : cases) {
    std::string path = UidStorePath("/data/", c.server, c.user);
    EXPECT_EQ(path, std::string("/data/") + c.name) << c.server << " " << c.user;
    EXPECT_EQ(path.find('/', 6), std::string::npos);
  }
  // Escaping keeps distinct accounts apart.
  EXPECT_NE(UidStorePath("/d/", "pop", "a/b"), UidStorePath("/d/", "pop", "a%2Fb"));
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
  ASSERT_TRUE(store.SaveUids({"new", "with two blanks", "unknown"}));
  EXPECT_EQ(ReadAll(path), "1700000060 with two blanks\r\n1700000200 new\r\n");
  ASSERT_TRUE(store.SaveUids({}));
  EXPECT_EQ(ReadAll(path), "");
}

}  // namespace
}  // namespace pelmar
