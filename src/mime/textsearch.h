// Substring search in mail text, as IMAP SEARCH does it (RFC 9051 6.4.4):
// case ignored, on the decoded text in UTF-8, so that a Japanese word is
// found whether the subject carries it in ISO-2022-JP encoded words or the
// body in Shift_JIS quoted-printable.
//
//   FoldCase(utf8): the text with letters folded to small (ASCII, Latin,
//     Greek, Cyrillic and full-width Latin) and the Japanese characters that
//     have two code points (wave dash) to one; bytes that are no UTF-8 stay.
//   TTextMatcher(needle): a needle in UTF-8 (imapd converts the search's
//     CHARSET with ToUtf8 first). Matches(text): whether the UTF-8 text
//     holds it. An empty needle matches every text.
//   HeaderContains(root, name, m): a field of that name whose decoded value
//     holds the needle.
//   BodyContains(message, root, m): a text part (in carried messages too)
//     whose decoded text holds it.
//   TextContains(message, root, m): the header (decoded) or the body holds it.
#pragma once

#include <string>
#include <string_view>

#include "mime/mimeparser.h"

namespace pelmar {

std::string FoldCase(std::string_view utf8);

class TTextMatcher {
 public:
  explicit TTextMatcher(std::string_view needle);
  bool Matches(std::string_view text) const;
  bool MatchesFolded(std::string_view folded) const;

 private:
  std::string needle_;  // folded
};

bool HeaderContains(const TMimePart& root, std::string_view name, const TTextMatcher& m);
bool BodyContains(std::string_view message, const TMimePart& root, const TTextMatcher& m);
bool TextContains(std::string_view message, const TMimePart& root, const TTextMatcher& m);

}  // namespace pelmar
