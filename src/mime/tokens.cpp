// Lexing of structured header fields.
#include "mime/tokens.h"

#include <cstring>

#include "mime/ascii.h"

namespace pelmar {

namespace {

// The closing brackets and the backslash count as specials too, so a stray ")" ends an atom and
// becomes a token of its own.
constexpr std::string_view kAddressSpecials = "()<>[]:;@\\,.\"";

// The cast keeps bytes from 0x80 up out of the control range where char is signed, so they are not
// refused as control characters.
bool AtomChar(char c) {
  return !IsSpace(c) && kAddressSpecials.find(c) == std::string_view::npos &&
         static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
}

}  // namespace

size_t SkipBlanksAndComments(std::string_view text, size_t pos, std::string* comment) {
  while (pos < text.size()) {
    if (IsSpace(text[pos])) {
      ++pos;
      continue;
    }
    if (text[pos] != '(') break;
    int depth = 0;
    std::string body;
    for (; pos < text.size(); ++pos) {
      char c = text[pos];
      // Escapes come before the parentheses, so "\)" adds a ")" to the text and leaves the depth
      // alone.
      if (c == '\\' && pos + 1 < text.size()) {
        body += text[++pos];
        continue;
      }
      // Only the outermost pair is left out of the text: "(a(b)c)" gives "a(b)c", the depth going
      // 1, 2, 1, 0.
      if (c == '(' && depth++ == 0) continue;
      if (c == ')' && --depth == 0) {
        ++pos;
        break;
      }
      body += c;
    }
    if (comment) *comment = std::move(body);
  }
  return pos;
}

std::string ReadQuoted(std::string_view text, size_t& pos) {
  std::string out;
  for (++pos; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c == '\\' && pos + 1 < text.size()) c = text[++pos];
    // Line breaks are dropped even when escaped, so a folded string comes out as one line.
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::vector<TToken> Tokenize(std::string_view value, size_t maxTokens,
                             std::string* trailingComment) {
  std::vector<TToken> tokens;
  size_t pos = 0;
  // At maxTokens the loop ends before the rest is looked at, and `trailingComment` keeps what it
  // held.
  while (tokens.size() < maxTokens) {
    std::string comment;
    size_t start = pos;
    pos = SkipBlanksAndComments(value, pos, &comment);
    if (pos >= value.size()) {
      if (trailingComment) *trailingComment = std::move(comment);
      break;
    }
    TToken token{TTokenKind::kSpecial, std::string(), pos > start, std::move(comment)};
    char c = value[pos];
    if (c == '"') {
      token.kind = TTokenKind::kQuoted;
      token.text = ReadQuoted(value, pos);
    } else if (c == '[') {
      // The text keeps its brackets; a literal left open runs to the end of the value.
      size_t close = value.find(']', pos);
      size_t end = close == std::string_view::npos ? value.size() : close + 1;
      token.kind = TTokenKind::kDomainLiteral;
      token.text = std::string(value.substr(pos, end - pos));
      pos = end;
    } else if (AtomChar(c)) {
      size_t end = pos;
      while (end < value.size() && AtomChar(value[end])) ++end;
      token.kind = TTokenKind::kAtom;
      token.text = std::string(value.substr(pos, end - pos));
      pos = end;
    } else {
      token.text = std::string(1, c);
      // Like the other branches, this moves `pos` by at least one character, which is what makes
      // the loop end.
      ++pos;
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

}  // namespace pelmar
