#include "foundation/filelock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "foundation/file.h"
#include "foundation/tempdir.h"

namespace pelmar {
namespace {

using testing::ReadAll;
using testing::TTempDir;
using testing::WriteAll;

bool AppendLine(const std::string& path, const std::string& line) {
  return RewriteLines(path, false, [&](std::vector<std::string>& lines) {
    lines.push_back(line + "\n");
    return true;
  });
}

std::set<std::string> LinesOf(const std::string& bytes) {
  std::set<std::string> lines;
  for (size_t start = 0, end; (end = bytes.find("\r\n", start)) != std::string::npos;
       start = end + 2)
    lines.insert(bytes.substr(start, end - start));
  return lines;
}

// Each process appends its own lines by read-modify-write; without a lock
// between the processes, one's rename drops the other's lines.
TEST(TFileLock, ReadModifyWritesOfSeveralProcessesLoseNothing) {
  TTempDir dir;
  const std::string path = dir / "aliases.conf";
  WriteAll(path, "# \x95\xca\x96\xbc\r\n");  // a CP932 comment, CR LF
  constexpr int kProcesses = 4, kLines = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = true;
      for (int n = 0; n < kLines; ++n)
        ok =
            AppendLine(path, "p" + std::to_string(p) + "-" + std::to_string(n) + ":\x83\x86") && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> lines = LinesOf(ReadAll(path));
  EXPECT_EQ(lines.size(), 1u + kProcesses * kLines);
  EXPECT_TRUE(lines.count("# \x95\xca\x96\xbc"));
  for (int p = 0; p < kProcesses; ++p)
    for (int n = 0; n < kLines; ++n)
      EXPECT_TRUE(lines.count("p" + std::to_string(p) + "-" + std::to_string(n) + ":\x83\x86"));
}

// A write inside a held lock shares it instead of waiting for itself.
TEST(TFileLock, AWriteInsideTheHeldLockSharesIt) {
  TTempDir dir;
  const std::string path = dir / "user.conf";
  WriteAll(path, "a\t==eA==\r\n");
  TFileLock lock(path);
  ASSERT_TRUE(lock.Locked());
  const auto start = std::chrono::steady_clock::now();
  {
    TFile file(path, TFile::kSmallBuffer, TFile::kWrite, true);
    EXPECT_EQ(file.WriteText("b\t==eQ==\n"), 9);
    EXPECT_TRUE(file.Close());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, TFileLock::kWait / 2);
  EXPECT_EQ(ReadAll(path), "b\t==eQ==\r\n");
}

// A writer that waited while the holder replaced the file reads what the
// holder wrote.
TEST(TFileLock, AWaitingWriterReadsTheReplacedFile) {
  TTempDir dir;
  const std::string path = dir / "hosts.conf";
  WriteAll(path, "first\r\n");
  std::atomic<bool> held{false};
  std::thread holder([&] {
    ASSERT_TRUE(RewriteLines(path, true, [&](std::vector<std::string>& lines) {
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lines.push_back("second\n");
      return true;
    }));
  });
  while (!held) std::this_thread::yield();
  EXPECT_TRUE(AppendLine(path, "third"));
  holder.join();
  EXPECT_EQ(ReadAll(path), "first\r\nsecond\r\nthird\r\n");
}

// A missing file stays missing until its writer has put the whole content
// in place: the lock creates nothing.
TEST(TFileLock, LockingAMissingFileCreatesNothing) {
  TTempDir dir;
  const std::string path = dir / "Uid.host.user";
  {
    TFileLock lock(path);
    EXPECT_TRUE(lock.Locked());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TFileLock, AnEditThatDeclinesLeavesTheFile) {
  TTempDir dir;
  const std::string path = dir / "mail.conf";
  WriteAll(path, "LogLevel=2\r\n");
  EXPECT_FALSE(RewriteLines(path, false, [](std::vector<std::string>& lines) {
    lines.clear();
    return false;
  }));
  EXPECT_EQ(ReadAll(path), "LogLevel=2\r\n");
  EXPECT_FALSE(AppendLine(dir / "no-such-dir/mail.conf", "x"));
}

}  // namespace
}  // namespace pelmar
