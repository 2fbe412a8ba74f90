// The headers of a selected folder in memory (THeaderCache through
// TMessageSource): served for the message they were read of and no other,
// shared, kept for the folders selected last and then let go, and
// SEARCH's header keys answered from the folded values as from the file;
// written to the folder's cache file and taken back from it after a start,
// but never from a file that is damaged or names another message.
#include "imapd/headercache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "imapd/headerfile.h"
#include "mime/imapbody.h"
#include "imapd/imapsource.h"
#include "store/folderstate.h"
#include "store/storetest.h"

namespace pelmar::test {
namespace {

constexpr const char* kMessage =
    "From: =?UTF-8?B?5bGx55SwIOWkqumDjg==?= <taro@example.jp>\r\n"
    "To: hanako@example.jp\r\n"
    "Subject: =?ISO-2022-JP?B?GyRCMnE1RBsoQg==?= Weekly\r\n"
    "X-Note: =?UTF-8?B?5Lya6K2w?=\r\n"
    "\r\n"
    "body\r\n";

class HeaderCacheTest : public ::testing::Test {
 protected:
  HeaderCacheTest() : log(&life, scratch.Path()) {
    boxes = std::make_unique<TBoxList>(&life, &log.channel, &io);
    box = boxes->AddBox("alice", "secret", TBoxKind::kUser, scratch.Path() + "mbox/alice/");
    WriteFile(scratch.Path() + "message", kMessage);
    TDf df = TDf::Create("bob@example.org", "alice", "client.example.org", "10.0.0.9");
    EXPECT_EQ(box->SaveMail(1, nullptr, base, scratch.Path() + "message", false, df),
              TSaveResult::kSaved);
    EXPECT_TRUE(box->SetReady(base));
    box->State().Sync();
    message = box->State().View()->front();
  }

  TLifetime life;
  TScratchDir scratch;
  TFaultIo io;
  TTestLog log;
  std::unique_ptr<TBoxList> boxes;
  TOneBox* box = nullptr;
  std::string base;
  TFolderMessage message;

  // The cache of the folder as a new start finds it: the one in memory let
  // go (others selected since), the file read anew.
  std::shared_ptr<THeaderCache> Restarted() {
    for (size_t i = 0; i < THeaderCache::kRecentFolders; ++i)
      THeaderCache::For(scratch.Path() + "other" + std::to_string(i) + "/");
    return THeaderCache::For(box->Dir());
  }
  std::string CachePath() const { return box->Dir() + kHeaderFileName; }
};

TEST_F(HeaderCacheTest, ServesTheMessageItWasReadOfWhileItIsHeld) {
  std::shared_ptr<THeaderCache> cache = THeaderCache::For(box->Dir());
  EXPECT_EQ(THeaderCache::For(box->Dir()), cache);
  const std::string header = std::string(TMessageSource(*box, message, cache.get()).Header());
  ASSERT_NE(header.find("Subject:"), std::string::npos);
  EXPECT_TRUE(header.ends_with("\r\n\r\n"));

  // The file is gone: the cache still has its header, the file alone not.
  ASSERT_TRUE(box->DeleteMail(base));
  EXPECT_EQ(TMessageSource(*box, message, cache.get()).Header(), header);
  TMessageSource uncached(*box, message);
  EXPECT_EQ(uncached.Header(), "");
  EXPECT_TRUE(uncached.Missing());
  // Another message under the same UID (a rebuilt state) is not served it.
  TFolderMessage other = message;
  other.Base += "0";
  EXPECT_EQ(TMessageSource(*box, other, cache.get()).Header(), "");

  // Without a session it stays while its folder is among the last ones
  // selected, and goes once others took their places.
  cache.reset();
  EXPECT_EQ(TMessageSource(*box, message, THeaderCache::For(box->Dir()).get()).Header(), header);
  EXPECT_EQ(TMessageSource(*box, message, Restarted().get()).Header(), "");
}

TEST_F(HeaderCacheTest, HeaderKeysMatchAsTheFileDoes) {
  std::shared_ptr<THeaderCache> cache = THeaderCache::For(box->Dir());
  const struct {
    const char* field;
    const char* needle;
    bool found;
  } cases[] = {
      {"Subject", "会議", true},   {"subject", "WEEKLY", true}, {"Subject", "taro", false},
      {"From", "山田", true},      {"FROM", "TARO@", true},     {"To", "hanako", true},
      {"Cc", "", false},           {"Bcc", "hanako", false},    {"X-Note", "会議", true},
      {"X-Note", "weekly", false},
  };
  for (int round = 0; round < 2; ++round) {  // read from the file, then from the cache
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.field) + " " + c.needle);
      const TTextMatcher matcher(c.needle);
      TMessageSource cached(*box, message, cache.get());
      EXPECT_EQ(cached.HeaderHolds(c.field, matcher), c.found);
      TMessageSource plain(*box, message);
      EXPECT_EQ(plain.HeaderHolds(c.field, matcher), c.found);
    }
  }
}

TEST_F(HeaderCacheTest, FileServesTheHeadersAfterAStart) {
  std::shared_ptr<THeaderCache> cache = THeaderCache::For(box->Dir());
  const std::string header = std::string(TMessageSource(*box, message, cache.get()).Header());
  const std::string envelope = ImapEnvelope(ParseHeader(header, 0, header.size()).fields);
  cache->Save(box->State());
  WaitForHeaderFiles();
  cache.reset();
  // The message file is gone: what is served now comes from the cache file.
  ASSERT_TRUE(box->DeleteMail(base));
  cache = Restarted();
  TMessageSource source(*box, message, cache.get());
  EXPECT_EQ(source.Header(), header);
  EXPECT_EQ(source.Envelope(), envelope);
  const TTextMatcher matcher("会議");
  EXPECT_TRUE(source.HeaderHolds("Subject", matcher));
  EXPECT_FALSE(source.Missing());
}

TEST_F(HeaderCacheTest, DamagedFileIsNotUsed) {
  const std::string good = HeaderFileText(
      {{message.Uid, message.Size, message.Base, ParsedHeader(kMessage, true, "(NIL)")}});
  ASSERT_EQ(ReadHeaderFile(scratch.Path() + "none", 1 << 20).size(), 0u);
  WriteFile(CachePath(), good);
  ASSERT_EQ(ReadHeaderFile(CachePath(), 1 << 20).size(), 1u);
  EXPECT_EQ(ReadHeaderFile(CachePath(), good.size() - 1).size(), 0u);  // beyond the bound
  std::string flipped = good;
  flipped[flipped.find("Weekly")] = 'w';
  std::string counted = good;
  counted[counted.rfind("E 1") + 2] = '2';
  const std::string damages[] = {
      "",
      good.substr(0, good.size() - 1),
      good.substr(0, good.rfind("E ")),
      flipped,
      counted,
      "IMAPCACHE 2" + good.substr(11),
      good + good,
  };
  for (const std::string& damaged : damages) {
    SCOPED_TRACE(damaged.substr(0, 40));
    WriteFile(CachePath(), damaged);
    EXPECT_EQ(ReadHeaderFile(CachePath(), 1 << 20).size(), 0u);
    ASSERT_TRUE(std::filesystem::remove(CachePath()));
  }
}

TEST_F(HeaderCacheTest, EntriesOfOtherMessagesAreNotServed) {
  ASSERT_TRUE(box->DeleteMail(base));
  const struct {
    const char* what;
    uint32_t uid;
    uint64_t size;
    std::string base;
  } cases[] = {
      {"another UID", message.Uid + 1, message.Size, message.Base},
      {"another size", message.Uid, message.Size + 1, message.Base},
      {"another base name", message.Uid, message.Size, message.Base + "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(CachePath(), HeaderFileText({{c.uid, c.size, c.base, ParsedHeader(kMessage, true)}}));
    std::shared_ptr<THeaderCache> cache = Restarted();
    TMessageSource source(*box, message, cache.get());
    EXPECT_EQ(source.Header(), "");
    EXPECT_TRUE(source.Missing());
  }
}

}  // namespace
}  // namespace pelmar::test
