// Mailboxes and the queue: record format, names, saving, listing, status
// changes, commit of copies, failing disks and start-up recovery.
#include "store/mailbox.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

#include "foundation/lifetime.h"
#include "store/tmp.h"
#include "storetest.h"

namespace pelmar::test {
namespace {

class BoxTest : public ::testing::Test {
 protected:
  BoxTest()
      : log(&life, scratch.Path()), boxes(&life, &log.channel, &io), tmp(scratch.Path(), &io) {
    user = boxes.AddBox("alice", "secret", TBoxKind::kUser, scratch.Path() + "mbox/alice/");
    queue = boxes.AddBox(TOneBox::kQueueName, "", TBoxKind::kQueue, scratch.Path() + "mqueue/");
    source = scratch.Path() + "message";
    WriteFile(source, "Subject: hi\r\n\r\nbody\r\n");
  }

  TDf Envelope(const std::string& to = "alice") {
    TDf df = TDf::Create("bob@example.org", to, "client.example.org", "10.0.0.9",
                         "Tue, 1 Jan 2030 00:00:00 +0000");
    df.Id = "pel00042$1700000000$00abc";
    df.ArriveTime = io.now;
    return df;
  }

  // Saves one copy and commits it; returns its base name.
  std::string Store(TOneBox* box, bool stamp = false) {
    TDf df = Envelope();
    std::string base;
    EXPECT_EQ(box->SaveMail(1, &stamper, base, source, stamp, df), TSaveResult::kSaved);
    TSavedCopies copies;
    copies.Add(box, base);
    EXPECT_TRUE(copies.Commit());
    return base;
  }

  int Listed(TOneBox* box, bool all = false) {
    std::vector<TMList> list;
    return box->GetMList(list, all);
  }

  // Message, record and commit mark files left in a box directory.
  std::vector<std::string> Leftovers(TOneBox* box) {
    std::vector<std::string> names;
    for (const char* prefix : {"MF_", "DF_", "DT_", "MT_", "CM_"}) {
      for (auto& name : FilesWithPrefix(box->Dir(), prefix)) names.push_back(name);
    }
    return names;
  }

  TLifetime life;
  TScratchDir scratch;
  TFaultIo io;
  TTestLog log;
  TBoxList boxes;
  TTmp tmp;
  TLineStamper stamper;
  TOneBox* user;
  TOneBox* queue;
  std::string source;
};

TEST(DfTest, WritesTwelveCrLfLinesAndReadsThemBack) {
  TDf df;
  df.Status = TStatus::kReady;
  df.Tries = 3;
  df.TryTime = 1700000100;
  df.Bounce = 1;
  df.ArriveTime = 1700000000;
  df.From = "bob@example.org";
  df.To = "alice";
  df.Host = "client";
  df.Addr = "10.0.0.9";
  df.Date = "Tue, 1 Jan 2030 00:00:00 +0000";
  df.Size = 1234;
  df.Id = "pel00042$1700000000$00abc";
  const std::string expected =
      "1\r\n3\r\n1700000100\r\n1\r\n1700000000\r\nbob@example.org\r\nalice\r\nclient\r\n10.0.0."
      "9\r\n"
      "Tue, 1 Jan 2030 00:00:00 +0000\r\n1234\r\npel00042$1700000000$00abc\r\n";
  EXPECT_EQ(df.Text(), expected);
  TDf back;
  ASSERT_TRUE(back.Parse(expected));
  EXPECT_EQ(back.Text(), expected);
  EXPECT_EQ(back.ShortId(), "pel00042");
}

TEST(DfTest, ElevenLinesAreNoRecord) {
  TDf df;
  EXPECT_FALSE(df.Parse("1\r\n0\r\n0\r\n0\r\n0\r\na\r\nb\r\nc\r\nd\r\ne\r\n5\r\n"));
  // A line break inside a text would shift every later line: it is written as a blank.
  df.From = "evil\r\n1";
  TDf back;
  ASSERT_TRUE(back.Parse(df.Text()));
  EXPECT_EQ(back.From, "evil  1");
}

TEST(DfTest, NewRecordGetsArrivalTimeAndDate) {
  TDf df = TDf::Create("a@b", "c", "h", "1.2.3.4");
  EXPECT_EQ(df.Status, TStatus::kStoring);
  EXPECT_GT(df.ArriveTime, 1700000000);
  EXPECT_FALSE(df.Date.empty());
}

TEST_F(BoxTest, NamesWithinOneSecondDifferInTheEleventhCharacter) {
  ASSERT_TRUE(user->BoxLock(true));
  std::string first, second;
  ASSERT_TRUE(user->NewName(first));
  WriteFile(user->Dir() + "MF_" + first, "");
  ASSERT_TRUE(user->NewName(second));
  user->BoxLock(false);
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(first.substr(0, 10), "1700000000");
  EXPECT_EQ(first[10], '0');
  EXPECT_EQ(second[10], 'a');
  EXPECT_EQ(first[12], '.');
  EXPECT_EQ(first.substr(11), second.substr(11));
}

TEST_F(BoxTest, ManyMessagesInOneSecondAllGetNames) {
  for (int i = 0; i < 60; ++i) Store(user);
  EXPECT_EQ(Listed(user), 60);
}

// Until its commit a copy has no name in the box; then both of its files
// have theirs, the record saying ready.
TEST_F(BoxTest, SavedCopyIsHiddenUntilCommitted) {
  TDf df = Envelope();
  std::string base;
  ASSERT_EQ(user->SaveMail(7, nullptr, base, source, false, df), TSaveResult::kSaved);
  EXPECT_TRUE(FilesWithPrefix(user->Dir(), "").empty());
  EXPECT_EQ(Listed(user, false), 0);
  std::vector<TMList> storing;
  ASSERT_EQ(user->GetMList(storing, true), 1) << "the full listing shows the copy being stored";
  EXPECT_EQ(storing[0].Base, base);
  EXPECT_EQ(storing[0].Df.Status, TStatus::kStoring);
  TSavedCopies copies;
  copies.Add(user, base);
  ASSERT_TRUE(copies.Commit());
  EXPECT_EQ(ReadFile(user->Dir() + "MF_" + base), ReadFile(source));
  EXPECT_EQ(ReadFile(user->Dir() + "DF_" + base).substr(0, 3), "1\r\n");
  std::vector<TMList> list;
  ASSERT_EQ(user->GetMList(list, false), 1);
  EXPECT_EQ(list[0].Base, base);
  EXPECT_EQ(list[0].Df.Status, TStatus::kReady);
  EXPECT_EQ(list[0].Df.Size, static_cast<int>(ReadFile(source).size()));
  EXPECT_EQ(list[0].Df.Id, "pel00042$1700000000$00abc");
  EXPECT_TRUE(
      log.lines.Has("MAILBOX host=client.example.org[10.0.0.9] from=<bob@example.org> to=<alice> "
                    "id=pel00042 size=21 state=Local User Saved"));
}

TEST_F(BoxTest, StampedCopyTakesSizeAndIdFromStamping) {
  TDf df = Envelope("x@remote.example");
  std::string base;
  ASSERT_EQ(queue->SaveMail(1, &stamper, base, source, true, df), TSaveResult::kSaved);
  ASSERT_TRUE(queue->SetReady(base));
  std::string text = ReadFile(queue->Dir() + "MF_" + base);
  EXPECT_EQ(text, "X-Box: queue\r\nX-To: x@remote.example\r\n" + ReadFile(source));
  TDf stored;
  ASSERT_TRUE(queue->ReadDf(base, stored));
  EXPECT_EQ(stored.Size, static_cast<int>(text.size()));
  EXPECT_EQ(stored.Id, "pel12345$1700000000$0abcd");
  EXPECT_TRUE(FilesWithPrefix(tmp.Dir(), "MF_").empty()) << "temporary file left behind";
  EXPECT_TRUE(log.lines.Has("state=Mail Queue Saved"));
}

TEST_F(BoxTest, StampedCopyIsCopiedWhenTheBoxIsOnAnotherFileSystem) {
  io.crossDevice = true;
  TDf df = Envelope();
  std::string base;
  ASSERT_EQ(user->SaveMail(1, &stamper, base, source, true, df), TSaveResult::kSaved);
  ASSERT_TRUE(user->SetReady(base));
  EXPECT_EQ(ReadFile(user->Dir() + "MF_" + base),
            "X-Box: user\r\nX-To: alice\r\n" + ReadFile(source));
  EXPECT_TRUE(FilesWithPrefix(tmp.Dir(), "MF_").empty()) << "temporary file left behind";
}

// A box path that names no directory of its own (here a NUL ends it at a
// file) makes every candidate name look taken: storing gives up with an
// I/O error instead of searching for a free name for ever.
TEST_F(BoxTest, ABoxWhoseNamesAreAllTakenGivesUp) {
  WriteFile(scratch.Path() + "mbox/bad", "a file, not a box");
  TOneBox* bad = boxes.AddBox(std::string("bad\0x", 5), "secret", TBoxKind::kUser,
                              scratch.Path() + "mbox/bad" + std::string(1, '\0') + "x/");
  TDf df = Envelope();
  std::string base;
  EXPECT_EQ(bad->SaveMail(1, &stamper, base, source, false, df), TSaveResult::kIoError);
  EXPECT_TRUE(base.empty());
}

TEST_F(BoxTest, FailedStampingStoresNothing) {
  stamper.fail = true;
  TDf df = Envelope();
  std::string base = "x";
  EXPECT_EQ(user->SaveMail(1, &stamper, base, source, true, df), TSaveResult::kError);
  EXPECT_TRUE(base.empty());
  EXPECT_TRUE(Leftovers(user).empty());
  EXPECT_TRUE(log.lines.Has("state=Error"));
}

TEST_F(BoxTest, LockedBoxGivesBusyAndNoCopy) {
  user->SetLockTries(3);
  ASSERT_TRUE(user->BoxLock(true));
  std::thread other([&] {
    TDf df = Envelope();
    std::string base;
    EXPECT_EQ(user->SaveMail(1, nullptr, base, source, false, df), TSaveResult::kBusy);
  });
  other.join();
  // A dropped alive flag ends the wait at once.
  user->SetLockTries(TOneBox::kLockTries);
  life.Stop();
  std::thread stopping([&] { EXPECT_FALSE(user->BoxLock(true)); });
  stopping.join();
  user->BoxLock(false);
  EXPECT_TRUE(Leftovers(user).empty());
  EXPECT_TRUE(log.lines.Has("state=Error(MAIL-BOX BUSY)"));
}

TEST_F(BoxTest, UncreatableDirectoryIsAnIoError) {
  WriteFile(scratch.Path() + "blocker", "");
  TOneBox* blocked =
      boxes.AddBox("carol", "pw", TBoxKind::kUser, scratch.Path() + "blocker/carol/");
  TDf df = Envelope("carol");
  std::string base;
  EXPECT_EQ(blocked->SaveMail(1, nullptr, base, source, false, df), TSaveResult::kIoError);
  EXPECT_TRUE(log.lines.Has("Folder ERROR [" + scratch.Path() + "blocker/carol/]"));
  EXPECT_TRUE(log.lines.Has("state=Erroe(IO Error)"));
}

TEST_F(BoxTest, CopiesInSeveralBoxesAreCommittedWithOneDirectorySyncPerBox) {
  TSavedCopies copies;
  for (TOneBox* box : {user, user, queue}) {
    TDf df = Envelope();
    std::string base;
    ASSERT_EQ(box->SaveMail(1, nullptr, base, source, false, df), TSaveResult::kSaved);
    copies.Add(box, base);
  }
  io.dirSyncs = 0;
  io.fsyncs = 0;
  ASSERT_TRUE(copies.Commit());
  EXPECT_EQ(io.dirSyncs, 2);
  EXPECT_EQ(io.fsyncs, 2 + 3 + 3);  // directories, texts, records
  EXPECT_EQ(Listed(user), 2);
  EXPECT_EQ(Listed(queue), 1);
}

// Syncs that hold on (up to a bound) until another one is in progress, and
// record whether two ever were at once.
class TOverlapIo : public TFaultIo {
 public:
  int Fsync(int fd) override {
    std::unique_lock<std::mutex> guard(lock_);
    ++running_;
    overlapped_ = overlapped_ || running_ > 1;
    met_.notify_all();
    met_.wait_for(guard, std::chrono::seconds(2), [&] { return overlapped_; });
    --running_;
    guard.unlock();
    return TFaultIo::Fsync(fd);
  }
  bool Overlapped() {
    std::lock_guard<std::mutex> guard(lock_);
    return overlapped_;
  }

 private:
  std::mutex lock_;
  std::condition_variable met_;
  int running_ = 0;
  bool overlapped_ = false;
};

// The message text and the record don't wait for each other: a commit,
// and a single copy made ready, waits for the disk once for both.
TEST(BoxSyncTest, TextAndRecordAreSyncedAtTheSameTime) {
  const std::function<bool(TOneBox*, const std::string&)> commits[] = {
      [](TOneBox* box, const std::string& base) {
        TSavedCopies copies;
        copies.Add(box, base);
        return copies.Commit();
      },
      [](TOneBox* box, const std::string& base) { return box->SetReady(base); },
  };
  for (const auto& commit : commits) {
    TLifetime life;
    TScratchDir scratch;
    TOverlapIo io;
    TBoxList boxes(&life, nullptr, &io);
    TOneBox* box = boxes.AddBox("alice", "secret", TBoxKind::kUser, scratch.Path() + "mbox/alice/");
    WriteFile(scratch.Path() + "message", "Subject: hi\r\n\r\nbody\r\n");
    TDf df = TDf::Create("bob@example.org", "alice", "client", "10.0.0.9");
    std::string base;
    ASSERT_EQ(box->SaveMail(1, nullptr, base, scratch.Path() + "message", false, df),
              TSaveResult::kSaved);
    ASSERT_TRUE(commit(box, base));
    EXPECT_TRUE(io.Overlapped());
    std::vector<TMList> list;
    EXPECT_EQ(box->GetMList(list, false), 1);
  }
}

// A delivered queue entry goes for good before the call returns, also while
// the servers stop.
TEST_F(BoxTest, RemoveDeliveredSyncsTheRemoval) {
  std::string base = Store(queue);
  life.Stop();
  io.dirSyncs = 0;
  io.fsyncs = 0;
  EXPECT_TRUE(queue->RemoveDelivered(base));
  EXPECT_TRUE(Leftovers(queue).empty());
  EXPECT_EQ(io.dirSyncs, 1);
  EXPECT_EQ(io.fsyncs, 1);
}

TEST_F(BoxTest, DiscardRemovesEveryCopy) {
  TSavedCopies copies;
  for (TOneBox* box : {user, queue}) {
    TDf df = Envelope();
    std::string base;
    ASSERT_EQ(box->SaveMail(1, nullptr, base, source, false, df), TSaveResult::kSaved);
    copies.Add(box, base);
  }
  copies.Discard();
  EXPECT_TRUE(Leftovers(user).empty());
  EXPECT_TRUE(Leftovers(queue).empty());
}

// A message cut off by a server stop is discarded even though the stop
// ends every other lock wait: its copies must not stay behind unlisted.
TEST_F(BoxTest, DiscardDuringStopWaitsForABusyBox) {
  TSavedCopies copies;
  TDf df = Envelope();
  std::string base;
  ASSERT_EQ(user->SaveMail(1, nullptr, base, source, false, df), TSaveResult::kSaved);
  copies.Add(user, base);
  ASSERT_TRUE(user->BoxLock(true));  // another session works in the box
  life.Stop();
  std::thread discarding([&] { copies.Discard(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  user->BoxLock(false);
  discarding.join();
  EXPECT_TRUE(Leftovers(user).empty());
}

// Every write, sync, rename, link and create of storing and committing a
// message with three copies fails in turn: each run either commits all
// three copies or leaves no file at all; with unnamed files and without.
class FailingDiskTest : public BoxTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailingDiskTest, LeavesAllCopiesOrNothing) {
  io.noUnnamed = GetParam();
  bool completed = false;
  for (int n = 1; !completed && n < 200; ++n) {
    io.count = 0;
    io.failAt = n;
    TSavedCopies copies;
    bool ok = true;
    for (TOneBox* box : {user, queue, user}) {
      TDf df = Envelope();
      std::string base;
      TSaveResult result = box->SaveMail(1, &stamper, base, source, true, df);
      if (result != TSaveResult::kSaved) {
        EXPECT_TRUE(base.empty());
        ok = false;
        break;
      }
      copies.Add(box, base);
    }
    ok = ok ? copies.Commit() : (copies.Discard(), false);
    completed = io.count < n;
    ASSERT_EQ(ok, completed) << "failure at operation " << n;
    if (!ok) {
      EXPECT_TRUE(Leftovers(user).empty()) << "after failure at operation " << n;
      EXPECT_TRUE(Leftovers(queue).empty()) << "after failure at operation " << n;
    }
    EXPECT_TRUE(FilesWithPrefix(tmp.Dir(), "MF_").empty()) << "after failure at operation " << n;
  }
  ASSERT_TRUE(completed);
  EXPECT_EQ(Listed(user), 2);
  EXPECT_EQ(Listed(queue), 1);
  EXPECT_TRUE(FilesWithPrefix(user->Dir(), "MT_").empty());
}

INSTANTIATE_TEST_SUITE_P(BoxTest, FailingDiskTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "NamedFiles" : "UnnamedFiles";
                         });

// The store's disk in a process that is killed at its `killAt`-th
// operation (creates, writes, syncs, links, renames, removals, closes).
class TKillIo : public TFaultIo {
 public:
  std::atomic<int> killAt{0};
  std::atomic<int> steps{0};

  int Open(const std::string& path, int flags, mode_t mode) override {
    Step();
    return TFaultIo::Open(path, flags, mode);
  }
  ssize_t Write(int fd, const void* data, size_t size) override {
    Step();
    return TFaultIo::Write(fd, data, size);
  }
  int Fsync(int fd) override {
    Step();
    return TFaultIo::Fsync(fd);
  }
  int Link(int fd, const std::string& to) override {
    Step();
    return TFaultIo::Link(fd, to);
  }
  int Rename(const std::string& from, const std::string& to) override {
    Step();
    return TFaultIo::Rename(from, to);
  }
  int Unlink(const std::string& path) override {
    Step();
    return TFaultIo::Unlink(path);
  }
  int Close(int fd) override {
    Step();
    return TFaultIo::Close(fd);
  }

 private:
  void Step() {
    if (++steps == killAt) ::raise(SIGKILL);
  }
};

// A server killed at any step of committing a message with copies in two
// boxes holds, after its restart, every copy of the message or none; with
// unnamed files and without.
class KilledCommitTest : public ::testing::TestWithParam<bool> {};

TEST_P(KilledCommitTest, LeavesAllCopiesOrNoneAfterTheRestart) {
  bool completed = false;
  for (int n = 1; !completed && n < 300; ++n) {
    TScratchDir scratch;
    const std::string userDir = scratch.Path() + "mbox/alice/";
    const std::string queueDir = scratch.Path() + "mqueue/";
    WriteFile(scratch.Path() + "message", "Subject: hi\r\n\r\nbody\r\n");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TLifetime life;
      TKillIo io;
      io.noUnnamed = GetParam();
      io.realSync = false;  // a killed process keeps what it wrote
      TBoxList boxes(&life, nullptr, &io);
      TOneBox* user = boxes.AddBox("alice", "pw", TBoxKind::kUser, userDir);
      TOneBox* queue = boxes.AddBox(TOneBox::kQueueName, "", TBoxKind::kQueue, queueDir);
      TSavedCopies copies;
      for (TOneBox* box : {user, queue, user}) {
        TDf df = TDf::Create("bob@example.org", "alice", "client", "10.0.0.9");
        std::string base;
        if (box->SaveMail(1, nullptr, base, scratch.Path() + "message", false, df) !=
            TSaveResult::kSaved)
          ::_exit(2);
        copies.Add(box, base);
      }
      io.steps = 0;
      io.killAt = n;
      ::_exit(copies.Commit() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    completed = WIFEXITED(status);
    if (completed) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "commit failed without a kill, at step " << n;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << n;
    }

    TLifetime life;
    TBoxList boxes(&life, nullptr);
    TOneBox* user = boxes.AddBox("alice", "pw", TBoxKind::kUser, userDir);
    TOneBox* queue = boxes.AddBox(TOneBox::kQueueName, "", TBoxKind::kQueue, queueDir);
    user->Recover(1);
    queue->Recover(1);
    std::vector<TMList> inUser, inQueue;
    user->GetMList(inUser, true);
    queue->GetMList(inQueue, true);
    const bool all = inUser.size() == 2 && inQueue.size() == 1;
    const bool none = inUser.empty() && inQueue.empty();
    EXPECT_TRUE(completed ? all : all || none)
        << "killed at step " << n << ": " << inUser.size() << " copies in the mailbox, "
        << inQueue.size() << " in the queue";
    for (const std::string& dir : {userDir, queueDir}) {
      EXPECT_EQ(FilesWithPrefix(dir, "").size(), 2 * (dir == userDir ? inUser : inQueue).size())
          << "files left besides the copies, killed at step " << n;
    }
  }
  EXPECT_TRUE(completed);
}

INSTANTIATE_TEST_SUITE_P(BoxTest, KilledCommitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "NamedFiles" : "UnnamedFiles";
                         });

// The first count makes the record longer (its try time was 0): the record
// is replaced, synced first. Later counts keep its length and change a few
// bytes in place, without a sync. A failing disk leaves the old record.
TEST_F(BoxTest, CountTryRaisesTriesAndKeepsTheOldRecordWhenTheDiskFails) {
  std::string base = Store(queue);
  const std::string path = queue->Dir() + "DF_" + base;
  io.now = 1700000500;
  const std::string stored = ReadFile(path);
  // Open in place, then create, write, sync and rename the new record.
  for (int n = 1; n <= 5; ++n) {
    io.count = 0;
    io.failAt = n;
    EXPECT_FALSE(queue->CountTry(3, base)) << n;
    EXPECT_EQ(ReadFile(path), stored) << n;
    EXPECT_TRUE(FilesWithPrefix(queue->Dir(), "DT_").empty()) << n;
  }
  io.failAt = 0;
  io.fsyncs = 0;
  ASSERT_TRUE(queue->CountTry(3, base));
  EXPECT_EQ(io.fsyncs, 1);
  TDf df;
  ASSERT_TRUE(queue->ReadDf(base, df));
  EXPECT_EQ(df.Tries, 1);
  EXPECT_EQ(df.TryTime, 1700000500);
  EXPECT_TRUE(log.lines.Has("MAIL-BOX raise numerical value of a counter (1)"));

  const std::string once = ReadFile(path);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  io.now = 1700000900;
  for (int n = 1; n <= 2; ++n) {  // open, write in place
    io.count = 0;
    io.failAt = n;
    EXPECT_FALSE(queue->CountTry(3, base)) << n;
    EXPECT_EQ(ReadFile(path), once) << n;
  }
  io.failAt = 0;
  io.fsyncs = 0;
  ASSERT_TRUE(queue->CountTry(3, base));
  EXPECT_EQ(io.fsyncs, 0);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ASSERT_TRUE(queue->ReadDf(base, df));
  EXPECT_EQ(df.Tries, 2);
  EXPECT_EQ(df.TryTime, 1700000900);
  EXPECT_EQ(ReadFile(path), df.Text());
  std::vector<TMList> list;
  queue->GetMList(list, true);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Df.Tries, 2);
}

// The store's disk with a sync or unlink that waits to be let go, for files
// whose path holds `holdFor`.
class TGatedIo : public TFaultIo {
 public:
  std::string holdFor;
  std::atomic<int> held{0};
  int Open(const std::string& path, int flags, mode_t mode) override {
    int fd = TFaultIo::Open(path, flags, mode);
    std::lock_guard<std::mutex> guard(lock_);
    paths_[fd] = path;
    return fd;
  }
  int Fsync(int fd) override {
    Hold(PathOf(fd));
    return TFaultIo::Fsync(fd);
  }
  int Fdatasync(int fd) override {
    Hold(PathOf(fd));
    return TFaultIo::Fdatasync(fd);
  }
  int Unlink(const std::string& path) override {
    Hold(path);
    return TFaultIo::Unlink(path);
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    gate_.notify_all();
  }

 private:
  std::string PathOf(int fd) {
    std::lock_guard<std::mutex> guard(lock_);
    return paths_[fd];
  }
  void Hold(const std::string& path) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!holdFor.empty() && path.find(holdFor) != std::string::npos) {
      ++held;
      gate_.wait(guard, [this] { return open_; });
    }
  }

  std::mutex lock_;
  std::condition_variable gate_;
  std::map<int, std::string> paths_;
  bool open_ = false;
};

// Sessions delivering to the queue wait for its lock: no status change of
// a queue pass holds it across a sync (a record replaced, a copy committed)
// or the unlink of a delivered entry, which no listing meanwhile shows.
TEST(BoxSyncTest, NoSyncIsMadeUnderTheBoxLock) {
  struct {
    const char* holdFor;
    std::function<bool(TOneBox*, const std::string&)> change;
    int listed;      // while held
    bool committed;  // the entry is committed before the change
  } cases[] = {
      {"/DT_", [](TOneBox* box, const std::string& base) { return box->CountTry(1, base); }, 1,
       true},
      {"mqueue/", [](TOneBox* box, const std::string& base) { return box->SetReady(base); }, 0,
       false},
      {"/DF_", [](TOneBox* box, const std::string& base) { return box->DeleteMail(base); }, 0,
       true},
  };
  for (auto& c : cases) {
    TLifetime life;
    TScratchDir scratch;
    TGatedIo io;
    TBoxList boxes(&life, nullptr, &io);
    TOneBox* queue =
        boxes.AddBox(TOneBox::kQueueName, "", TBoxKind::kQueue, scratch.Path() + "mqueue/");
    WriteFile(scratch.Path() + "message", "Subject: hi\r\n\r\nbody\r\n");
    TDf df = TDf::Create("bob@example.org", "x@remote.example", "client", "10.0.0.9");
    std::string base;
    ASSERT_EQ(queue->SaveMail(1, nullptr, base, scratch.Path() + "message", false, df),
              TSaveResult::kSaved);
    if (c.committed) {
      ASSERT_TRUE(queue->SetReady(base));
    }
    io.holdFor = c.holdFor;
    bool changed = false;
    std::thread changing([&] { changed = c.change(queue, base); });
    while (io.held == 0) std::this_thread::yield();
    queue->SetLockTries(2);
    EXPECT_TRUE(queue->BoxLock(true)) << c.holdFor;
    queue->BoxLock(false);
    std::vector<TMList> list;
    EXPECT_EQ(queue->GetMList(list, true), c.listed) << c.holdFor;
    io.Release();
    changing.join();
    EXPECT_TRUE(changed) << c.holdFor;
  }
}

TEST_F(BoxTest, SendingEntriesAreHiddenAndMadeReadyAgainAtStart) {
  std::string base = Store(queue);
  std::string other = Store(queue);
  ASSERT_TRUE(queue->SetSending(base));
  TDf df;
  ASSERT_TRUE(queue->ReadDf(base, df));
  EXPECT_EQ(df.Status, TStatus::kSending);
  EXPECT_EQ(Listed(queue), 1);
  EXPECT_EQ(queue->Recover(1), 0);
  EXPECT_EQ(Listed(queue), 2);
  // The status change rewrote nothing but the status.
  ASSERT_TRUE(queue->ReadDf(base, df));
  TDf reference;
  ASSERT_TRUE(queue->ReadDf(other, reference));
  EXPECT_EQ(df.Text(), reference.Text());
}

TEST_F(BoxTest, ShortRecordsAreSkippedAndNotChanged) {
  const std::string base = "17000000000a.bcd";
  std::filesystem::create_directories(user->Dir());
  WriteFile(user->Dir() + "MF_" + base, "text");
  const std::string shortRecord = "1\r\n0\r\n0\r\n0\r\n0\r\na\r\nb\r\nc\r\nd\r\ne\r\n5\r\n";
  WriteFile(user->Dir() + "DF_" + base, shortRecord);
  EXPECT_EQ(Listed(user, true), 0);
  EXPECT_FALSE(user->SetReady(base));
  EXPECT_FALSE(user->SetSending(base));
  EXPECT_FALSE(user->CountTry(1, base));
  EXPECT_EQ(ReadFile(user->Dir() + "DF_" + base), shortRecord);
}

TEST_F(BoxTest, ListingStopsAt999InArrivalOrder) {
  std::filesystem::create_directories(user->Dir());
  TDf df = Envelope();
  df.Status = TStatus::kReady;
  for (int i = 0; i < 1200; ++i) {
    std::string base = std::to_string(1700000000 + i) + "0a.bcd";
    WriteFile(user->Dir() + "DF_" + base, df.Text());
  }
  std::vector<TMList> list;
  ASSERT_EQ(user->GetMList(list, false), 999);
  ASSERT_EQ(list.size(), 999u);
  EXPECT_EQ(list.front().Base, "17000000000a.bcd");
  EXPECT_EQ(list.back().Base, "17000009980a.bcd");
}

// Listings come from the index; records put in or taken out by hand while
// the box is in use are found all the same.
TEST_F(BoxTest, ListingFindsRecordsAddedOrRemovedByHand) {
  std::string first = Store(user);
  Store(user);
  ASSERT_EQ(Listed(user), 2);
  TDf df = Envelope();
  df.Status = TStatus::kReady;
  WriteFile(user->Dir() + "MF_16000000000a.bcd", "text");
  WriteFile(user->Dir() + "DF_16000000000a.bcd", df.Text());
  std::vector<TMList> list;
  ASSERT_EQ(user->GetMList(list, false), 3);
  EXPECT_EQ(list[0].Base, "16000000000a.bcd");
  ASSERT_EQ(::unlink((user->Dir() + "DF_" + first).c_str()), 0);
  list.clear();
  ASSERT_EQ(user->GetMList(list, false), 2);
  for (const TMList& entry : list) EXPECT_NE(entry.Base, first);
}

TEST_F(BoxTest, DeleteAndMailPath) {
  std::string base = Store(user);
  std::string path;
  EXPECT_TRUE(user->MailPath(base, path));
  EXPECT_EQ(path, user->Dir() + "MF_" + base);
  ASSERT_TRUE(user->DeleteMail(base));
  EXPECT_FALSE(user->MailPath(base, path));
  EXPECT_TRUE(Leftovers(user).empty());
  EXPECT_FALSE(user->DeleteMail(base));
}

// A record cut short (here by a disk fault, in the stored form: CP932
// texts, CR LF) is accepted mail: the start-up clean-up keeps it and its
// message, and logs it; it removes only what a crash of this program left:
// a record whose text a commit didn't name, and (after an hour) a copy an
// earlier version left being stored.
TEST_F(BoxTest, StartUpRemovesOnlyWhatThisProgramLeftUnfinished) {
  std::string ready = Store(user);
  const std::string uncommitted = "1700000000b0.000";
  WriteFile(user->Dir() + "DF_" + uncommitted, Envelope().Text());
  WriteFile(user->Dir() + "MF_" + uncommitted, ReadFile(source));
  const std::string textless = "1690000004a0.000";
  TDf named = Envelope();
  named.Status = TStatus::kReady;
  WriteFile(user->Dir() + "DF_" + textless, named.Text());
  const std::string cut = "1690000000a0.000";
  const std::string cutRecord =
      "1\r\n0\r\n0\r\n0\r\n1690000000\r\n\x8e\x52\x93\x63@example.jp\r\nalice\r\n"
      "\x83\x65\x83\x58\x83\x67.example.jp\r\n10.0.0";
  const std::string cutText = "Subject: \x82\xa0\x82\xa2\r\n\r\n\x96\x7b\x95\xb6\r\n";
  WriteFile(user->Dir() + "DF_" + cut, cutRecord);
  WriteFile(user->Dir() + "MF_" + cut, cutText);
  WriteFile(user->Dir() + "DF_1690000001a0.000", "");
  WriteFile(user->Dir() + "MF_1690000001a0.000", cutText);
  const std::string orphan = "1690000002a0.000";
  WriteFile(user->Dir() + "MF_" + orphan, cutText);
  WriteFile(user->Dir() + "DT_" + ready, "half");
  WriteFile(user->Dir() + "MT_1690000003a0.000", "half");
  auto kept = [&] {
    EXPECT_EQ(ReadFile(user->Dir() + "DF_" + cut), cutRecord);
    EXPECT_EQ(ReadFile(user->Dir() + "MF_" + cut), cutText);
    EXPECT_EQ(ReadFile(user->Dir() + "MF_1690000001a0.000"), cutText);
    EXPECT_TRUE(std::filesystem::exists(user->Dir() + "DF_1690000001a0.000"));
    EXPECT_EQ(ReadFile(user->Dir() + "MF_" + orphan), cutText);
  };
  auto lines = [&](const std::string& text) {
    int n = 0;
    for (const std::string& line : log.lines.Lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  // Within the hour the copy in the making may still be committed.
  io.now = 1700000000 + 3000;
  EXPECT_EQ(user->Recover(1), 1);
  EXPECT_TRUE(
      log.lines.Has("MAIL-BOX removed incomplete message [" + user->Dir() + textless + "]"));
  EXPECT_FALSE(std::filesystem::exists(user->Dir() + "DF_" + textless));
  kept();
  EXPECT_EQ(Listed(user, true), 2);
  EXPECT_TRUE(FilesWithPrefix(user->Dir(), "DT_").empty());
  EXPECT_TRUE(FilesWithPrefix(user->Dir(), "MT_").empty());
  EXPECT_EQ(lines("MAIL-BOX ERROR unreadable record [" + user->Dir() + "DF_" + cut + "]"), 1);
  EXPECT_EQ(lines("MAIL-BOX ERROR unreadable record [" + user->Dir() + "DF_1690000001a0.000]"), 1);
  EXPECT_EQ(lines("MAIL-BOX ERROR message without record [" + user->Dir() + "MF_" + orphan + "]"),
            1);
  io.now = 1700000000 + 3601;
  EXPECT_EQ(user->Recover(1), 1);
  kept();
  std::vector<TMList> list;
  ASSERT_EQ(user->GetMList(list, true), 1);
  EXPECT_EQ(list[0].Base, ready);
  EXPECT_TRUE(
      log.lines.Has("MAIL-BOX removed incomplete message [" + user->Dir() + uncommitted + "]"));
  EXPECT_EQ(lines("MAIL-BOX ERROR unreadable record [" + user->Dir() + "DF_" + cut + "]"), 2);
}

// A commit mark cut short (a power failure may leave one empty) can't say
// which copies belong together: every copy stays, the mark goes, logged.
TEST_F(BoxTest, StartUpKeepsEveryCopyOfAMarkItCantRead) {
  const std::string base = Store(user);
  const std::string other = Store(queue);
  WriteFile(user->Dir() + "CM_" + base, "2\n" + user->Dir() + "DF_" + base + "\n");
  WriteFile(queue->Dir() + "CM_" + other, "");
  EXPECT_EQ(user->Recover(1), 0);
  EXPECT_EQ(queue->Recover(1), 0);
  EXPECT_EQ(Listed(user), 1);
  EXPECT_EQ(Listed(queue), 1);
  EXPECT_TRUE(FilesWithPrefix(user->Dir(), "CM_").empty());
  EXPECT_TRUE(FilesWithPrefix(queue->Dir(), "CM_").empty());
  EXPECT_TRUE(
      log.lines.Has("MAIL-BOX ERROR unreadable commit mark [" + user->Dir() + "CM_" + base + "]"));
}

TEST_F(BoxTest, LastErrorIsOneBoundedLineThatGoesWithItsEntry) {
  const std::string base = Store(queue);
  const std::string other = Store(queue);
  EXPECT_EQ(queue->LastError(base), "");
  struct Case {
    const char* label;
    std::string reason;
    std::string kept;
  };
  const Case cases[] = {
      {"reply", "127.0.0.7: 451 4.7.1 try later", "127.0.0.7: 451 4.7.1 try later"},
      {"control bytes", "450 a\r\nb\tc\x01\x7f", "450 a  b c  "},
      {"CP932 kept", "451 \x8e\x52\x93\x63", "451 \x8e\x52\x93\x63"},
      {"bounded", std::string(600, 'x'), std::string(TOneBox::kMaxErrorBytes, 'x')},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(queue->SetLastError(base, c.reason)) << c.label;
    EXPECT_EQ(queue->LastError(base), c.kept) << c.label;
    EXPECT_EQ(ReadFile(queue->Dir() + "ER_" + base), c.kept + "\r\n") << c.label;
  }
  EXPECT_TRUE(FilesWithPrefix(queue->Dir(), "ET_").empty());
  EXPECT_EQ(Listed(queue, true), 2);
  EXPECT_EQ(queue->LastError(other), "");
  // One written by another program is read as the same one line.
  WriteFile(queue->Dir() + "ER_" + other, "\x1b[2J451 later\r\nsecond line\r\n");
  EXPECT_EQ(queue->LastError(other), " [2J451 later");

  // A failing disk leaves the last error before it, and no temporary file.
  ASSERT_TRUE(queue->SetLastError(other, "first"));
  for (int n = 1; n <= 3; ++n) {
    io.count = 0;
    io.failAt = n;
    EXPECT_FALSE(queue->SetLastError(other, "second")) << n;
    EXPECT_EQ(queue->LastError(other), "first") << n;
    EXPECT_TRUE(FilesWithPrefix(queue->Dir(), "ET_").empty()) << n;
  }
  io.failAt = 0;
  // The same reason again (a destination still down) writes nothing.
  io.count = 0;
  ASSERT_TRUE(queue->SetLastError(other, "first"));
  EXPECT_EQ(io.count, 0);

  ASSERT_TRUE(queue->DeleteMail(base));
  ASSERT_TRUE(queue->RemoveDelivered(other));
  EXPECT_TRUE(FilesWithPrefix(queue->Dir(), "ER_").empty());
  // An entry gone before its attempt ended gets none.
  EXPECT_FALSE(queue->SetLastError(base, "451 later"));
  EXPECT_TRUE(FilesWithPrefix(queue->Dir(), "ER_").empty());
  EXPECT_TRUE(FilesWithPrefix(queue->Dir(), "ET_").empty());
}

// Last errors are information about entries: one whose entry another
// program removed goes at the start without a word, like a temporary one.
TEST_F(BoxTest, StartUpRemovesLastErrorsWithoutEntrySilently) {
  const std::string base = Store(queue);
  ASSERT_TRUE(queue->SetLastError(base, "451 later"));
  WriteFile(queue->Dir() + "ER_1690000000a0.000", "450 gone\r\n");
  WriteFile(queue->Dir() + "ET_1690000001a0.000", "450 half");
  const size_t logged = log.lines.Lines().size();
  EXPECT_EQ(queue->Recover(1), 0);
  EXPECT_EQ(FilesWithPrefix(queue->Dir(), "ER_"), std::vector<std::string>{"ER_" + base});
  EXPECT_TRUE(FilesWithPrefix(queue->Dir(), "ET_").empty());
  EXPECT_EQ(queue->LastError(base), "451 later");
  EXPECT_EQ(Listed(queue), 1);
  EXPECT_EQ(log.lines.Lines().size(), logged);
}

TEST_F(BoxTest, RegistrationUpdatesBoxesAndKeepsTheLogin) {
  ASSERT_TRUE(user->LoginLock(true));
  EXPECT_FALSE(user->LoginLock(true));
  TOneBox* again =
      boxes.AddBox("alice", "changed", TBoxKind::kUser, scratch.Path() + "mbox/alice/");
  EXPECT_EQ(again, user);
  EXPECT_EQ(boxes.Count(), 2);
  EXPECT_EQ(user->Pass(), "changed");
  // The mark may be another process's session on the same directory.
  EXPECT_FALSE(user->LoginLock(true)) << "LOGIN removed by a registration";
  EXPECT_TRUE(user->LoginLock(false));
  EXPECT_EQ(boxes.FindBox("ALICE"), user);
  EXPECT_EQ(boxes.FindBox("##mail-queue##"), queue);
  EXPECT_EQ(boxes.FindBox("nobody"), nullptr);
  // Exact names register separate boxes even when only the case differs.
  EXPECT_NE(boxes.AddBox("Alice", "x", TBoxKind::kUser, scratch.Path() + "mbox/Alice/"), user);
}

}  // namespace
}  // namespace pelmar::test
