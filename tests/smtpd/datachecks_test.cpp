// The received message as the end-of-data checks change it, one check after
// another.
#include "smtpd/datachecks.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/tempdir.h"
#include "store/tmp.h"

namespace pelmar {
namespace {

class ReceivedMessageTest : public ::testing::Test {
 protected:
  std::string Received(const std::string& text) {
    const std::string path = dir / "received";
    testing::WriteAll(path, text);
    return path;
  }
  std::string Text(const TReceivedMessage& message) { return testing::ReadAll(message.Path()); }

  testing::TTempDir dir;
  TTmp tmp{dir.Path()};
};

TEST_F(ReceivedMessageTest, EachCheckSeesWhatTheOneBeforeCommitted) {
  const std::string original = "From: a@x\r\nSubject: hi\r\n folded\r\nX-Old: 1\r\n\r\nbody\r\n";
  const std::string path = Received(original);
  TReceivedMessage message(path);
  ASSERT_TRUE(message.Load());
  // The first check adds a field on top, as mail authentication does.
  message.AddField("Authentication-Results: mx; none\r\n");
  ASSERT_TRUE(message.Commit(tmp));
  EXPECT_EQ(testing::ReadAll(path), original);  // the received file stays as it came
  // The next one sees that field, then changes the header and the body.
  ASSERT_TRUE(message.Load());
  ASSERT_EQ(message.Current().size(), 4u);
  EXPECT_EQ(message.Current()[0], "Authentication-Results: mx; none\r\n");
  EXPECT_EQ(message.Current()[2], "Subject: hi\r\n folded\r\n");
  message.InsertField(1, "X-Top: 2\r\n");
  message.ReplaceField(4, "");  // X-Old goes
  message.AppendField("X-Spam: Yes\r\n");
  message.ReplaceBody("new\r\n");
  ASSERT_TRUE(message.Commit(tmp));
  EXPECT_EQ(Text(message),
            "Authentication-Results: mx; none\r\nX-Top: 2\r\nFrom: a@x\r\nSubject: hi\r\n "
            "folded\r\nX-Spam: Yes\r\n\r\nnew\r\n");
  std::string body;
  message.Body([&body](std::string_view piece) { body += piece; });
  EXPECT_EQ(body, "new\r\n");
}

TEST_F(ReceivedMessageTest, AMessageWithoutBodyGetsTheEmptyLineWithANewBody) {
  TReceivedMessage message(Received("Subject: only a header\r\n"));
  ASSERT_TRUE(message.Load());
  message.ReplaceBody("text\r\n");
  ASSERT_TRUE(message.Commit(tmp));
  EXPECT_EQ(Text(message), "Subject: only a header\r\n\r\ntext\r\n");
}

TEST_F(ReceivedMessageTest, UnchangedMessagesAreNotWrittenAgain) {
  const std::string path = Received("Subject: x\r\n\r\nbody\r\n");
  TReceivedMessage message(path);
  ASSERT_TRUE(message.Load());
  message.Current();  // looked at, not changed
  ASSERT_TRUE(message.Commit(tmp));
  EXPECT_EQ(message.Path(), path);
  message.ChangeRecipients({"b@y"});
  EXPECT_EQ(message.ChangedRecipients()->at(0), "b@y");
  EXPECT_FALSE(message.ChangedSender());
}

}  // namespace
}  // namespace pelmar
