#include "mime/textsearch.h"

#include <gtest/gtest.h>

#include "mime/charset.h"
#include "testmessage.h"

namespace pelmar {
namespace {

TEST(TextSearch, FoldsCase) {
  struct {
    const char* text;
    const char* folded;
  } cases[] = {
      {"Hello WORLD", "hello world"},
      {"ÀÉÎÕÜ ×", "àéîõü ×"},
      {"ĀĹŽ Ÿ", "āĺž ÿ"},
      {"ΑΒΓ ПРИВЕТ Ё", "αβγ привет ё"},
      {"ＡＢＣ", "ａｂｃ"},
      {"日本語", "日本語"},
      {"〜", "～"},  // the JIS wave dash is Windows' full-width tilde
      {"bad \xFF\xC3 bytes", "bad \xFF\xC3 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldCase(c.text), c.folded) << c.text;
}

struct TSearchCase {
  const char* file;
  const char* where;  // a header name, "BODY" or "TEXT"
  const char* needle;
  bool found;
};

constexpr TSearchCase kSearches[] = {
    {"japanese.eml", "Subject", "会議", true},  // ISO-2022-JP encoded word
    {"japanese.eml", "From", "田中", true},
    {"japanese.eml", "Subject", "見積", false},
    {"japanese.eml", "BODY", "３階の会議室", true},     // ISO-2022-JP body
    {"japanese.eml", "BODY", "会議のお知らせ", false},  // only in the subject
    {"japanese.eml", "TEXT", "会議のお知らせ", true},
    {"sjis_qp.eml", "Subject", "見積書の件", true},  // Shift_JIS encoded word
    {"sjis_qp.eml", "BODY", "①②③", true},            // Shift_JIS quoted-printable
    {"alternative.eml", "Subject", "QUARTALSBERICHT FÜR", true},
    {"alternative.eml", "BODY", "GRÜSSE", false},
    {"alternative.eml", "BODY", "GRÜßE AUS KÖLN", true},     // quoted-printable UTF-8
    {"alternative.eml", "BODY", "<b>report</b>", true},      // the base64 HTML part
    {"alternative.eml", "BODY", "not really a pdf", false},  // attachments are no text
    {"forwarded.eml", "BODY", "the ORIGINAL text", true},    // inside the carried message
    {"forwarded.eml", "Subject", "", true},
    {"forwarded.eml", "X-Missing", "", false},
};

TEST(TextSearch, FindsDecodedText) {
  for (const TSearchCase& c : kSearches) {
    const std::string m = TestMessage(c.file);
    TMimePart root = ParseMessage(m);
    TTextMatcher matcher(c.needle);
    std::string_view where = c.where;
    bool found = where == "BODY"   ? BodyContains(m, root, matcher)
                 : where == "TEXT" ? TextContains(m, root, matcher)
                                   : HeaderContains(root, where, matcher);
    EXPECT_EQ(found, c.found) << c.file << " " << c.where << " " << c.needle;
  }
}

TEST(TextSearch, NeedleInTheSearchCharset) {
  // SEARCH CHARSET ISO-2022-JP SUBJECT "会議"
  auto needle = ToUtf8("\x1B$B2q5D\x1B(B", "ISO-2022-JP");
  ASSERT_TRUE(needle);
  const std::string m = TestMessage("japanese.eml");
  EXPECT_TRUE(HeaderContains(ParseMessage(m), "subject", TTextMatcher(*needle)));
}

}  // namespace
}  // namespace pelmar
