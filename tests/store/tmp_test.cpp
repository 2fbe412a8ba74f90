// Temporary message files.
#include "store/tmp.h"

#include <gtest/gtest.h>

#include <set>

#include "storetest.h"

namespace pelmar::test {
namespace {

TEST(TmpTest, CreatesDistinctFilesInTheTemporaryDirectory) {
  TScratchDir scratch;
  std::atomic<int> life{1};
  TTmp tmp(&life, scratch.Path() + "data/dir");
  EXPECT_EQ(tmp.Dir(), scratch.Path() + "data/dir/tmp/");
  std::set<std::string> paths;
  for (int i = 0; i < 100; ++i) {
    std::string path;
    auto file = tmp.CreateTmp(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Path(), path);
    std::string name = path.substr(tmp.Dir().size());
    EXPECT_EQ(name.size(), 3u + 9 + 6) << name;
    EXPECT_EQ(name.substr(0, 3), "MF_");
    EXPECT_TRUE(paths.insert(path).second) << "name given twice: " << name;
  }
  tmp.RemoveAll();
  EXPECT_FALSE(std::filesystem::exists(tmp.Dir()));
}

TEST(TmpTest, WritesReachTheFileAndAFailingDiskIsReported) {
  TScratchDir scratch;
  std::atomic<int> life{1};
  TFaultIo io;
  TTmp tmp(&life, scratch.Path(), &io);
  std::string path;
  auto file = tmp.CreateTmp(path);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Write("line one\r\n"));
  io.count = 0;
  io.failAt = 1;
  EXPECT_FALSE(file->Write("line two\r\n"));
  EXPECT_EQ(file->Size(), 10);
  EXPECT_TRUE(file->Close());
  EXPECT_EQ(ReadFile(path), "line one\r\n");
  io.count = 0;
  io.failAt = 1;
  EXPECT_FALSE(tmp.CreateTmp(path));
  EXPECT_TRUE(path.empty());
}

}  // namespace
}  // namespace pelmar::test
