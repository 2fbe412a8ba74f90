// The lines RETR and TOP send for a stored message.
#include "pop3d/pop3message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/lifetime.h"

namespace pelmar {
namespace {

class SendMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pop3message-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/MF_message";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  void Store(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }

  std::vector<std::string> Send(bool insertCr, int limit) {
    std::vector<std::string> lines;
    EXPECT_TRUE(SendMessage(path_, insertCr, limit, &alive_, [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    }));
    return lines;
  }

  TLifetime alive_;
  std::string dir_;
  std::string path_;
};

using Lines = std::vector<std::string>;

TEST_F(SendMessageTest, SendsStoredLinesWithTheirDots) {
  Store("Subject: dots\r\n\r\n..one\r\n...\r\ntwo\r\n");
  EXPECT_EQ(Send(false, -1), (Lines{"Subject: dots", "", "..one", "...", "two"}));
}

TEST_F(SendMessageTest, LimitCountsBodyLines) {
  Store("A: 1\r\nB: 2\r\n\r\nl1\r\nl2\r\nl3\r\n");
  EXPECT_EQ(Send(false, 0), (Lines{"A: 1", "B: 2", ""}));
  EXPECT_EQ(Send(false, 2), (Lines{"A: 1", "B: 2", "", "l1", "l2"}));
  EXPECT_EQ(Send(false, 99), (Lines{"A: 1", "B: 2", "", "l1", "l2", "l3"}));
}

TEST_F(SendMessageTest, LastLineWithoutLineEndAndBareLf) {
  Store("A: 1\n\nbody\r\nend");
  EXPECT_EQ(Send(false, -1), (Lines{"A: 1", "", "body", "end"}));
}

TEST_F(SendMessageTest, LongLinesAreNotSplit) {
  std::string longLine(40000, 'x');
  Store("A: 1\r\n\r\n" + longLine + "\r\n");
  EXPECT_EQ(Send(false, -1), (Lines{"A: 1", "", longLine}));
}

TEST_F(SendMessageTest, Base64BodyIsRewrappedWhenAsked) {
  std::string line(200, 'Q');
  Store("Content-Transfer-Encoding: base64\r\n\r\n" + line + "\r\n\r\nAAAA\r\n");
  Lines wrapped{"Content-Transfer-Encoding: base64",
                "",
                line.substr(0, 76),
                line.substr(76, 76),
                line.substr(152),
                "AAAA"};
  EXPECT_EQ(Send(true, -1), wrapped);
  // The limit counts stored lines, the empty one among them.
  EXPECT_EQ(Send(true, 2), (Lines{wrapped.begin(), wrapped.begin() + 5}));
  EXPECT_EQ(Send(false, -1), (Lines{"Content-Transfer-Encoding: base64", "", line, "", "AAAA"}));
}

// A piece cut from the middle of a stored line starts a line of its own on
// the wire: a leading dot there is doubled, or a lone "." would end the
// listing early and the rest of the message would reach the client as
// replies. The first piece goes as stored (its dot is doubled already).
TEST_F(SendMessageTest, RewrappedPiecesThatStartWithADotAreDoubled) {
  const std::string a(76, 'A');
  Store("Content-Transfer-Encoding: base64\r\n\r\n" + a + ".\r\n..C\r\n" + a + ".+OK 0 0\r\n");
  EXPECT_EQ(Send(true, -1),
            (Lines{"Content-Transfer-Encoding: base64", "", a, "..", "..C", a, "..+OK 0 0"}));
}

TEST(IsBase64EncodingTest, NeedsTheHeaderAndTheValue) {
  struct Case {
    const char* line;
    bool wrap;
  } cases[] = {
      {"Content-Transfer-Encoding: base64", true},
      {"content-transfer-encoding: BASE64", true},
      {"Content-Transfer-Encoding: base64; x", true},
      {"Content-Transfer-Encoding:base64xx", false},  // value not at the 28th character
      {"Content-Transfer-Encoding: 7bit", false},
      {"Content-Transfer-Encoding: base6", false},
      {"Content-Type: base64 base64 base64", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsBase64Encoding(c.line), c.wrap) << c.line;
}

TEST_F(SendMessageTest, FailedSendStopsAtOnce) {
  Store("A: 1\r\n\r\nl1\r\nl2\r\n");
  int calls = 0;
  EXPECT_FALSE(
      SendMessage(path_, false, -1, &alive_, [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

TEST_F(SendMessageTest, StopsWhenAliveDrops) {
  Store("A: 1\r\n\r\nl1\r\nl2\r\n");
  int calls = 0;
  EXPECT_TRUE(SendMessage(path_, false, -1, &alive_, [&](std::string_view) {
    alive_.Stop();
    ++calls;
    return true;
  }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace pelmar
