// The lexical pieces of structured header fields (addresses, Content-Type):
// blanks and comments, quoted strings, atoms and special characters. Every
// reader takes any bytes and stops at the end of its input; a quoted string
// or comment left open ends there.
//
//   SkipBlanksAndComments(text, pos): past blanks, line breaks and (nested)
//     comments; `comment`, when given, receives the last comment's text.
//   ReadQuoted(text, pos): the content of the quoted string at `pos` (which
//     holds the quote), its backslash escapes undone; pos moves past it.
//   Tokenize(value): the tokens of an address field.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

size_t SkipBlanksAndComments(std::string_view text, size_t pos, std::string* comment = nullptr);
std::string ReadQuoted(std::string_view text, size_t& pos);

enum class TTokenKind { kAtom, kQuoted, kDomainLiteral, kSpecial };

struct TToken {
  TTokenKind kind;
  std::string text;          // a special is its one character
  bool spaceBefore = false;  // blanks or a comment came before it
  std::string comment;       // the last comment before it
};

// At most `maxTokens` tokens; what follows is dropped. A comment after the
// last token goes to `trailingComment`.
std::vector<TToken> Tokenize(std::string_view value, size_t maxTokens,
                             std::string* trailingComment = nullptr);

}  // namespace pelmar
