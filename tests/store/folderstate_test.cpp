// The UIDs, flags and modification sequences of a folder (TFolderState):
// UIDs in arrival order that are never given twice, flags that stay across
// a restart, a journal torn or damaged by a crash, and its rewriting.
#include "store/folderstate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/lifetime.h"
#include "store/storedtext.h"
#include "storetest.h"

namespace pelmar::test {
namespace {

class FolderStateTest : public ::testing::Test {
 protected:
  FolderStateTest() : log(&life, scratch.Path()) { Open(); }

  // A box as a new process finds it: its files only.
  void Open() {
    boxes = std::make_unique<TBoxList>(&life, &log.channel, &io);
    box = boxes->AddBox("alice", "secret", TBoxKind::kUser, scratch.Path() + "mbox/alice/");
  }

  std::string Store(const std::string& text = "Subject: hi\r\n\r\n.dot\r\n") {
    WriteFile(scratch.Path() + "message", text);
    TDf df = TDf::Create("bob@example.org", "alice", "client.example.org", "10.0.0.9");
    std::string base;
    EXPECT_EQ(box->SaveMail(1, nullptr, base, scratch.Path() + "message", false, df),
              TSaveResult::kSaved);
    EXPECT_TRUE(box->SetReady(base));
    return base;
  }

  std::vector<uint32_t> Uids() {
    std::vector<uint32_t> uids;
    box->State().Sync();
    for (const TFolderMessage& m : *box->State().View()) uids.push_back(m.Uid);
    return uids;
  }

  std::string StatePath() const { return box->Dir() + TFolderState::kFileName; }

  TLifetime life;
  TScratchDir scratch;
  TFaultIo io;
  TTestLog log;
  std::unique_ptr<TBoxList> boxes;
  TOneBox* box = nullptr;
};

TEST_F(FolderStateTest, UidsFollowArrivalAndAreNeverGivenTwice) {
  Store();
  std::string second = Store();
  EXPECT_EQ(Uids(), (std::vector<uint32_t>{1, 2}));
  ASSERT_TRUE(box->DeleteMail(second));
  Store();
  EXPECT_EQ(Uids(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(box->State().UidNext(), 4u);
  // The size is that of the text a client reads: the doubled dot undone.
  EXPECT_EQ(box->State().View()->front().Size, PlainText("Subject: hi\r\n\r\n.dot\r\n").size());
}

TEST_F(FolderStateTest, FlagsAndUidsStayAcrossARestart) {
  Store();
  Store();
  box->State().Sync();
  const uint32_t validity = box->State().UidValidity();
  TFlagChange change{TFlagChange::TMode::kAdd, kFlagSeen | kFlagFlagged, {"$Work"}};
  ASSERT_TRUE(box->State().Store({2}, change));
  const uint64_t modseq = box->State().HighestModSeq();
  Open();
  EXPECT_EQ(Uids(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(box->State().UidValidity(), validity);
  EXPECT_EQ(box->State().HighestModSeq(), modseq);
  const TFolderMessage& m = box->State().View()->back();
  EXPECT_EQ(m.Flags, kFlagSeen | kFlagFlagged);
  EXPECT_EQ(m.Keywords, std::vector<std::string>{"$Work"});
  EXPECT_EQ(m.ModSeq, modseq);
}

TEST_F(FolderStateTest, ATornLastLineIsDroppedAndADamagedFileRebuilt) {
  Store();
  box->State().Sync();
  const uint32_t validity = box->State().UidValidity();
  ASSERT_TRUE(box->State().Store({1}, {TFlagChange::TMode::kAdd, kFlagSeen, {}}));
  // A crash in the middle of the last line: the change is lost, nothing else.
  std::string text = ReadFile(StatePath());
  WriteFile(StatePath(), text.substr(0, text.size() - 5));
  Open();
  EXPECT_EQ(Uids(), std::vector<uint32_t>{1});
  EXPECT_EQ(box->State().UidValidity(), validity);
  EXPECT_EQ(box->State().View()->front().Flags, 0u);
  // A line damaged before the end: the state is rebuilt with a new validity.
  Store();
  box->State().Sync();
  text = ReadFile(StatePath());
  text[text.find("\nM ") + 3] = 'x';
  WriteFile(StatePath(), text);
  Open();
  EXPECT_EQ(Uids(), (std::vector<uint32_t>{1, 2}));
  EXPECT_GT(box->State().UidValidity(), validity);
}

TEST_F(FolderStateTest, TheJournalIsRewrittenWhenItGrows) {
  Store();
  for (int i = 0; i < 600; ++i) {
    TFlagChange change{
        i % 2 ? TFlagChange::TMode::kAdd : TFlagChange::TMode::kRemove, kFlagSeen, {}};
    ASSERT_TRUE(box->State().Store({1}, change));
  }
  std::string text = ReadFile(StatePath());
  EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 300);
  Open();
  EXPECT_EQ(Uids(), std::vector<uint32_t>{1});
  EXPECT_EQ(box->State().View()->front().Flags, kFlagSeen);
}

TEST_F(FolderStateTest, ManyMessagesTakenInAtOnceStayAcrossARestart) {
  // More than the journal's slack: taking them in writes it anew.
  std::vector<uint32_t> all;
  for (uint32_t uid = 1; uid <= 260; ++uid) {
    Store();
    all.push_back(uid);
  }
  EXPECT_EQ(Uids(), all);
  ASSERT_TRUE(box->State().Store({260}, {TFlagChange::TMode::kAdd, kFlagSeen, {}}));
  const uint32_t validity = box->State().UidValidity();
  Open();
  EXPECT_EQ(Uids(), all);
  EXPECT_EQ(box->State().UidValidity(), validity);
  EXPECT_EQ(box->State().View()->back().Flags, kFlagSeen);
}

TEST_F(FolderStateTest, AFailedWriteReportsNothingNew) {
  Store();
  box->State().Sync();
  io.failAt = io.count + 1;
  EXPECT_FALSE(box->State().Store({1}, {TFlagChange::TMode::kAdd, kFlagSeen, {}}));
  EXPECT_EQ(box->State().View()->front().Flags, 0u);
}

}  // namespace
}  // namespace pelmar::test
