// Temporary message files.
#include "store/tmp.h"

#include <gtest/gtest.h>

#include <set>

#include "storetest.h"

namespace pelmar::test {
namespace {

TEST(TmpTest, CreatesDistinctFilesInTheTemporaryDirectory) {
  TScratchDir scratch;
  TTmp tmp(scratch.Path() + "data/dir");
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
  TFaultIo io;
  TTmp tmp(scratch.Path(), &io);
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

// A session's spool file leaves nothing in the directory, and its file is
// handed to the next message instead of being freed, holding only that
// message once written.
TEST(TmpTest, SpoolFilesHaveNoNameAndAreReusedEmpty) {
  TScratchDir scratch;
  TTmp tmp(scratch.Path());
  std::string path;
  auto file = tmp.CreateSpool(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("Subject: one\r\n\r\nbody\r\n") && file->Close());
  EXPECT_EQ(ReadFile(path), "Subject: one\r\n\r\nbody\r\n");
  EXPECT_TRUE(FilesWithPrefix(tmp.Dir(), "").empty());
  const std::string used = path;
  tmp.ReleaseSpool(path);
  EXPECT_TRUE(path.empty());
  auto next = tmp.CreateSpool(path);
  ASSERT_TRUE(next);
  EXPECT_EQ(path, used);
  ASSERT_TRUE(next->Write("two\r\n") && next->Close());
  EXPECT_EQ(ReadFile(path), "two\r\n");
  tmp.ReleaseSpool(path);
  // Without its directory no spool file is handed out, kept ones neither.
  std::filesystem::rename(tmp.Dir(), scratch.Path() + "away");
  EXPECT_FALSE(tmp.CreateSpool(path));
  EXPECT_TRUE(path.empty());
}

}  // namespace
}  // namespace pelmar::test
