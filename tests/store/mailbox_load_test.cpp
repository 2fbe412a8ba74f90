// The store under load: many threads delivering into the same boxes while
// others list them, and a process killed in the middle of such a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <thread>

#include "foundation/lifetime.h"
#include "store/mailbox.h"
#include "storetest.h"

namespace pelmar::test {
namespace {

constexpr int kBoxes = 3;

std::string MessageText(int thread, int number) {
  std::string text =
      "Message-Number: " + std::to_string(thread) + "-" + std::to_string(number) + "\r\n\r\n";
  text.append(static_cast<size_t>(200 + (thread * 37 + number * 11) % 3000), 'x');
  return text + "\r\nEND\r\n";
}

// Delivers one message into the boxes [first, last) as one commit; false on
// any failure.
bool Deliver(TBoxList& boxes, const std::string& source, int first = 0, int last = kBoxes) {
  TSavedCopies copies;
  for (int b = first; b < last; ++b) {
    TDf df =
        TDf::Create("sender@example.org", "user" + std::to_string(b), "h", "127.0.0.1", "date");
    std::string base;
    if (boxes.Box(b)->SaveMail(1, nullptr, base, source, false, df) != TSaveResult::kSaved) {
      copies.Discard();
      return false;
    }
    copies.Add(boxes.Box(b), base);
  }
  return copies.Commit();
}

struct TLoadBoxes {
  TLoadBoxes(TLifetime* life, TStoreIo* io, const std::string& root) : boxes(life, nullptr, io) {
    for (int b = 0; b < kBoxes; ++b) {
      boxes.AddBox("user" + std::to_string(b), "pw", TBoxKind::kUser,
                   root + "mbox/user" + std::to_string(b) + "/");
    }
  }
  TBoxList boxes;
};

// Every ready record of a box has a complete message text of its size.
// Returns the message numbers seen, or fails the test.
std::map<std::string, int> CheckReadyMessages(TOneBox* box) {
  std::map<std::string, int> seen;
  for (const std::string& name : FilesWithPrefix(box->Dir(), "DF_")) {
    TDf df;
    if (!df.Parse(ReadFile(box->Dir() + name)) || df.Status != TStatus::kReady) continue;
    std::string text = ReadFile(box->Dir() + "MF_" + name.substr(3));
    EXPECT_EQ(static_cast<int>(text.size()), df.Size) << name;
    EXPECT_TRUE(text.size() > 5 && text.compare(text.size() - 5, 5, "END\r\n") == 0)
        << "incomplete " << name;
    std::string number = text.substr(0, text.find("\r\n"));
    ++seen[number];
  }
  return seen;
}

// A listing while others deliver shows only complete messages.
void CheckListing(TOneBox* box) {
  std::vector<TMList> list;
  box->GetMList(list, false);
  for (const TMList& entry : list) {
    std::string path;
    ASSERT_TRUE(box->MailPath(entry.Base, path)) << entry.Base;
    std::string text = ReadFile(path);
    ASSERT_EQ(static_cast<int>(text.size()), entry.Df.Size) << entry.Base;
  }
}

TEST(StoreLoadTest, FiftyThreadsLoseAndDuplicateNothing) {
  constexpr int kThreads = 50;
  constexpr int kMessages = 200;
  TScratchDir scratch;
  TLifetime life;
  TFaultIo io;
  io.realSync = false;  // what is checked here is the locking, not the disk
  io.now = 1700000000;
  TLoadBoxes load(&life, &io, scratch.Path());
  std::atomic<int> failures{0};
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) {
        std::string source = scratch.Path() + "src-" + std::to_string(t);
        WriteFile(source, MessageText(t, i));
        int box = (t + i) % kBoxes;
        if (!Deliver(load.boxes, source, box, box + 1)) ++failures;
        if (i % 50 == 0) io.now = io.now + 1;  // the clock moves on now and then
      }
    });
  }
  std::vector<std::thread> listers;
  for (int b = 0; b < kBoxes; ++b) {
    listers.emplace_back([&, b] {
      while (running) {
        CheckListing(load.boxes.Box(b));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  running = false;
  for (auto& lister : listers) lister.join();
  EXPECT_EQ(failures, 0);
  std::map<std::string, int> all;
  for (int b = 0; b < kBoxes; ++b) {
    TOneBox* box = load.boxes.Box(b);
    std::map<std::string, int> seen = CheckReadyMessages(box);
    EXPECT_EQ(FilesWithPrefix(box->Dir(), "MF_").size(), seen.size()) << box->Name();
    std::vector<TMList> list;
    EXPECT_EQ(box->GetMList(list, true), MLIST_MAX - 1);
    for (const auto& [number, count] : seen) all[number] += count;
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kMessages));
  for (const auto& [number, count] : all) EXPECT_EQ(count, 1) << number;
}

TEST(StoreLoadTest, KilledProcessLeavesNoIncompleteReadyMessage) {
  for (int round = 0; round < 3; ++round) {
    TScratchDir scratch;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TLifetime life;
      TFaultIo io;
      io.realSync = false;  // a killed process keeps what it wrote
      TLoadBoxes load(&life, &io, scratch.Path());
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0;; ++i) {
            std::string source = scratch.Path() + "src-" + std::to_string(t);
            WriteFile(source, MessageText(t, i));
            Deliver(load.boxes, source);
          }
        });
      }
      for (auto& thread : threads) thread.join();
      ::_exit(0);
    }
    // Let the child commit some messages (more in each round), then kill it.
    const std::string firstBox = scratch.Path() + "mbox/user0/";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (FilesWithPrefix(firstBox, "DF_").size() < static_cast<size_t>(20 + 40 * round) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    TLifetime life;
    TFaultIo io;
    TLoadBoxes load(&life, &io, scratch.Path());
    size_t ready = 0;
    std::map<std::string, int> boxesOf;  // message number -> boxes holding it
    for (int b = 0; b < kBoxes; ++b) {
      TOneBox* box = load.boxes.Box(b);
      // The next start recovers first: what the kill left of a commit goes.
      box->Recover(1);
      std::map<std::string, int> seen = CheckReadyMessages(box);
      for (const auto& [number, count] : seen) {
        EXPECT_EQ(count, 1) << number;
        ++boxesOf[number];
      }
      ready += seen.size();
      CheckListing(box);
      std::vector<TMList> all;
      box->GetMList(all, true);
      EXPECT_EQ(all.size(), seen.size()) << box->Name();
      EXPECT_EQ(FilesWithPrefix(box->Dir(), "MF_").size(), seen.size()) << box->Name();
    }
    EXPECT_GT(ready, 0u);
    for (const auto& [number, count] : boxesOf) EXPECT_EQ(count, kBoxes) << number;
  }
}

}  // namespace
}  // namespace pelmar::test
