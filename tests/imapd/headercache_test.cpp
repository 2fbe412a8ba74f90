// The headers of a selected folder in memory (THeaderCache through
// TMessageSource): served for the message they were read of and no other,
// shared, kept for the folders selected last and then let go, and
// SEARCH's header keys answered from the folded values as from the file.
#include "imapd/headercache.h"

#include <gtest/gtest.h>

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
  for (size_t i = 0; i < THeaderCache::kRecentFolders; ++i)
    THeaderCache::For(scratch.Path() + "other" + std::to_string(i) + "/");
  EXPECT_EQ(TMessageSource(*box, message, THeaderCache::For(box->Dir()).get()).Header(), "");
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

}  // namespace
}  // namespace pelmar::test
