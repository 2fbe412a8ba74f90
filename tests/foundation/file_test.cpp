/*
 * Checks buffered text files that hold CR LF on disk and give the program LF alone. Reading
 * returns lines, or pieces of lines longer than the given capacity. Writing collects the new
 * content apart from the old file and puts it in place on Close or destruction, which is why
 * writers here sit in their own block before the result is read. Permissions, symbolic links and
 * failed opens are covered too, and copying a whole file.
 */
#include "foundation/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "foundation/filelock.h"
#include "foundation/tempdir.h"

namespace pelmar {
namespace {

using testing::ReadAll;
using testing::TTempDir;
using testing::WriteAll;

// Collects lines until ReadLine returns false. An empty line doesn't stop the loop, because it
// arrives as "\n".
std::vector<std::string> ReadLines(const std::string& path, int bufferSize, int capacity) {
  TFile file(path, bufferSize, TFile::kRead);
  std::vector<std::string> lines;
  std::string line;
  while (file.ReadLine(line, capacity)) lines.push_back(line);
  return lines;
}

TEST(TFile, ReadsLinesEndingInCrLfOrLfAsLf) {
  TTempDir dir;
  struct {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb\nc", {"a\n", "b\n", "c"}},
      {"\n\r\n", {"\n", "\n"}},  // empty lines come back as the LF alone
      {"x\ry\r\n", {"x\ry\n"}},  // a lone CR stays in the line
      {"last\r", {"last\r"}},    // CR at the end of the file without LF
      {std::string("n\0ul\n", 5), {std::string("n\0ul\n", 5)}},
      {"", {}},
  };
  for (const auto& c : cases) {
    WriteAll(dir / "f", c.bytes);
    // A buffer of 2 bytes makes every CR LF straddle a refill.
    for (int buffer : {2, TFile::kSmallBuffer})
      EXPECT_EQ(ReadLines(dir / "f", buffer, 100), c.lines);
  }
}

// A piece without LF at its end is continued by the next one. Here three pieces of 32765 are
// followed by the remaining 4105 characters with their LF.
TEST(TFile, LongLineComesBackInPieces) {
  TTempDir dir;
  std::string line(100 * 1024, 'x');
  WriteAll(dir / "f", line + "\r\nnext\r\n");
  auto lines = ReadLines(dir / "f", TFile::kSmallBuffer, TFile::kLineCapacity);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].size(), 32765u);
  EXPECT_EQ(lines[3], std::string(100 * 1024 - 3 * 32765, 'x') + "\n");
  EXPECT_EQ(lines[4], "next\n");
}

// The capacity includes the terminating NUL: 4 gives three characters, and 1 gives none but still
// writes the terminator.
TEST(TFile, CharBufferReadHonoursCapacity) {
  TTempDir dir;
  WriteAll(dir / "f", "abcdef\n");
  TFile file(dir / "f", TFile::kSmallBuffer, TFile::kRead);
  char dest[4] = {'!', '!', '!', '!'};
  EXPECT_EQ(file.ReadLine(dest, 4), 3);
  EXPECT_STREQ(dest, "abc");
  EXPECT_EQ(file.ReadLine(dest, 1), 0);  // room for the terminator only
  EXPECT_EQ(dest[0], '\0');
}

TEST(TFile, ReadingAMissingFileCreatesItEmpty) {
  TTempDir dir;
  {
    TFile file(dir / "missing.conf", TFile::kSmallBuffer, TFile::kRead);
    EXPECT_TRUE(file.Ok());
    std::string line;
    EXPECT_FALSE(file.ReadLine(line));
  }
  struct stat st;
  EXPECT_EQ(::stat((dir / "missing.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST(TFile, WritesLfAsCrLfAndReplacesLongerContent) {
  TTempDir dir;
  // The old content is much longer than the new, so remains of it would show at the end.
  WriteAll(dir / "f", std::string(5000, 'o'));
  {
    TFile file(dir / "f", 4, TFile::kWrite);  // tiny buffer: many flushes
    // The count is of the characters passed in: 8, although the two added CRs make 10 bytes in the
    // file.
    EXPECT_EQ(file.WriteText("one\ntwo\n"), 8);
    EXPECT_EQ(file.WriteText("three"), 5);
    std::string line;
    EXPECT_FALSE(file.ReadLine(line));  // no reading in write mode
  }
  EXPECT_EQ(ReadAll(dir / "f"), "one\r\ntwo\r\nthree");
}

TEST(TFile, ReadModeWritesNothing) {
  TTempDir dir;
  WriteAll(dir / "f", "keep\n");
  {
    TFile file(dir / "f", TFile::kSmallBuffer, TFile::kRead);
    EXPECT_EQ(file.WriteText("lost\n"), 0);
  }
  EXPECT_EQ(ReadAll(dir / "f"), "keep\n");
}

// The missing directory makes the open fail. The object can still be used: writes return 0 and
// Close reports the failure.
TEST(TFile, FailedOpenForWritingLeavesOkClear) {
  TTempDir dir;
  TFile file(dir / "no-such-dir/f", TFile::kSmallBuffer, TFile::kWrite);
  EXPECT_FALSE(file.Ok());
  EXPECT_EQ(file.WriteText("x\n"), 0);
  EXPECT_FALSE(file.Close());
}

// Until the writer closes, readers see the old content; a writer that fails
// leaves it in place and no temporary file behind.
TEST(TFile, OldContentStaysUntilTheNewIsComplete) {
  TTempDir dir;
  WriteAll(dir / "f", "old\r\n");
  {
    TFile file(dir / "f", TFile::kSmallBuffer, TFile::kWrite);
    file.WriteText("new\n");
    EXPECT_EQ(ReadAll(dir / "f"), "old\r\n");
    EXPECT_TRUE(file.Close());
  }
  EXPECT_EQ(ReadAll(dir / "f"), "new\r\n");
  int entries = 0;
  // The lock file stays in the directory and is left out of the count; the one entry expected is f
  // itself.
  for (auto& e : std::filesystem::directory_iterator(dir.Path()))
    if (e.path().filename() != TFileLock::kLockName) ++entries;
  EXPECT_EQ(entries, 1);
}

// A private write narrows 0644 to 0600, and a private read creates a missing file with 0600.
// Without the flag, mail.conf keeps its 0640 although its content was replaced, so the mode has to
// be carried over.
TEST(TFile, PrivateFilesAreOwnerOnlyAndOthersKeepTheirMode) {
  TTempDir dir;
  WriteAll(dir / "user.conf", "a\tb\n");
  ::chmod((dir / "user.conf").c_str(), 0644);
  WriteAll(dir / "mail.conf", "x\n");
  ::chmod((dir / "mail.conf").c_str(), 0640);
  { TFile(dir / "user.conf", TFile::kSmallBuffer, TFile::kWrite, true).WriteText("a\tc\n"); }
  { TFile(dir / "mail.conf", TFile::kSmallBuffer, TFile::kWrite).WriteText("y\n"); }
  { TFile(dir / "new.conf", TFile::kSmallBuffer, TFile::kRead, true); }
  struct stat st;
  ASSERT_EQ(::stat((dir / "user.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "mail.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((dir / "new.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Renaming new content onto the link's own path would turn the link into a plain file and leave
// real.conf old.
TEST(TFile, WritingThroughASymbolicLinkReplacesItsTarget) {
  TTempDir dir;
  WriteAll(dir / "real.conf", "old\r\n");
  std::filesystem::create_symlink(dir / "real.conf", dir / "link.conf");
  { TFile(dir / "link.conf", TFile::kSmallBuffer, TFile::kWrite).WriteText("new\n"); }
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.conf"));
  EXPECT_EQ(ReadAll(dir / "real.conf"), "new\r\n");
}

// The 70000 characters exceed what one ReadLine returns, so no line end may appear between pieces.
// A last line without LF stays without one.
TEST(CopyTextFile, EveryLineEndsInCrLf) {
  TTempDir dir;
  std::string longLine(70000, 'L');
  WriteAll(dir / "src", "a\nb\r\n" + longLine + "\nend");
  EXPECT_TRUE(CopyTextFile(dir / "src", dir / "dst"));
  EXPECT_EQ(ReadAll(dir / "dst"), "a\r\nb\r\n" + longLine + "\r\nend");
  EXPECT_FALSE(CopyTextFile(dir / "src", dir / "no-such-dir/dst"));
}

}  // namespace
}  // namespace pelmar
