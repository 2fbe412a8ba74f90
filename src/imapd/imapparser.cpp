// The arguments of IMAP commands: see imapparser.h.
#include "imapd/imapparser.h"

#include <strings.h>

#include <cctype>

namespace pelmar {

// Cuts the text of one command into tokens, and compares protocol words without regard to case.
// The readers share one position, pos_: most scan ahead with a local index and commit it on
// success, so a caller can try another form after a miss. AString and NString look at the next
// character to choose between a string, read by Quoted or Literal, and bare text. Malformed
// strings also record an error through Fail, which keeps the first. TrailingLiteral works apart
// from the class, on a single line whose octets haven't been read yet.
bool SameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool TImapParser::IsAtomChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  // Octets from 0x80 up pass, so raw UTF-8 can stand in an atom. The unsigned copy keeps them from
  // comparing as control characters where char is signed.
  if (u <= 0x20 || u == 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '{':
    case '"':
    case '\\':
    case '%':
    case '*':
    case ']':
      return false;
    default:
      return true;
  }
}

bool TImapParser::Space() { return Take(' '); }

bool TImapParser::Take(char c) {
  if (!Peek(c)) return false;
  ++pos_;
  return true;
}

bool TImapParser::Enter() {
  // A refused Enter doesn't raise the depth, so it must not be paired with a Leave.
  if (depth_ >= kMaxDepth) {
    Fail("Too deeply nested");
    return false;
  }
  ++depth_;
  return true;
}

std::optional<std::string> TImapParser::Atom() {
  size_t end = pos_;
  while (end < text_.size() && IsAtomChar(text_[end])) ++end;
  if (end == pos_) return std::nullopt;
  std::string atom(text_.substr(pos_, end - pos_));
  pos_ = end;
  return atom;
}

std::optional<std::string> TImapParser::Name() {
  size_t end = pos_;
  // The cast is needed because isalnum is undefined for negative values other than EOF.
  while (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) ||
                                text_[end] == '.' || text_[end] == '-' || text_[end] == '='))
    ++end;
  if (end == pos_) return std::nullopt;
  std::string name(text_.substr(pos_, end - pos_));
  pos_ = end;
  return name;
}

std::optional<std::string> TImapParser::ListWord() {
  size_t end = pos_;
  while (end < text_.size() &&
         (IsAtomChar(text_[end]) || text_[end] == '%' || text_[end] == '*' || text_[end] == ']'))
    ++end;
  if (end == pos_) return std::nullopt;
  std::string word(text_.substr(pos_, end - pos_));
  pos_ = end;
  return word;
}

std::optional<std::string> TImapParser::Quoted() {
  if (!Peek('"')) return std::nullopt;
  std::string text;
  for (size_t i = pos_ + 1; i < text_.size(); ++i) {
    char c = text_[i];
    if (c == '"') {
      pos_ = i + 1;
      return text;
    }
    if (c == '\r' || c == '\n' || c == '\0') break;
    if (c == '\\') {
      // Only a quote or a backslash may be escaped; the pre-increment below steps over the
      // backslash, so "a\"b" yields a"b.
      if (i + 1 >= text_.size() || (text_[i + 1] != '"' && text_[i + 1] != '\\')) break;
      c = text_[++i];
    }
    text += c;
  }
  Fail("Bad quoted string");
  return std::nullopt;
}

std::optional<std::string> TImapParser::Literal() {
  size_t i = pos_;
  if (i < text_.size() && text_[i] == '~') ++i;
  if (i >= text_.size() || text_[i] != '{') return std::nullopt;
  uint64_t length = 0;
  size_t digits = 0;
  for (++i; i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; ++i, ++digits) {
    length = length * 10 + static_cast<unsigned>(text_[i] - '0');
    // Stopping once the length exceeds the whole text keeps the sum from overflowing. The index
    // then still stands on a digit, so the "}" test below fails and the literal is refused.
    if (length > text_.size()) break;
  }
  if (i < text_.size() && text_[i] == '+') ++i;
  // The size test comes last: only after "}\r\n" has matched is i + 3 within the text, so the
  // subtraction can't wrap.
  if (digits == 0 || text_.substr(i, 3) != "}\r\n" || text_.size() - (i + 3) < length) {
    Fail("Bad literal");
    return std::nullopt;
  }
  pos_ = i + 3 + length;
  return std::string(text_.substr(i + 3, length));
}

std::optional<std::string> TImapParser::String() {
  if (Peek('"')) return Quoted();
  return Literal();
}

std::optional<std::string> TImapParser::AString() {
  if (Peek('"') || Peek('{') || Peek('~')) return String();
  // ']' is allowed in an astring's atom.
  size_t end = pos_;
  while (end < text_.size() && (IsAtomChar(text_[end]) || text_[end] == ']')) ++end;
  if (end == pos_) return std::nullopt;
  std::string atom(text_.substr(pos_, end - pos_));
  pos_ = end;
  return atom;
}

std::optional<std::string> TImapParser::NString(bool& nil) {
  nil = false;
  if (Peek('"') || Peek('{')) return String();
  // NIL counts only as a whole word: "NILS" gives none. The flag tells NIL from an empty string,
  // as both return empty text.
  if (text_.substr(pos_, 3).size() == 3 && SameWord(text_.substr(pos_, 3), "NIL") &&
      (pos_ + 3 == text_.size() || !IsAtomChar(text_[pos_ + 3]))) {
    pos_ += 3;
    nil = true;
    return std::string();
  }
  return std::nullopt;
}

std::optional<uint64_t> TImapParser::Number64() {
  size_t i = pos_;
  uint64_t value = 0;
  for (; i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; ++i) {
    // The check precedes the multiplication. The largest value let through is 922337203685477580,
    // and with a further 9 it becomes 9223372036854775809, which still fits 64 bits.
    if (value > (UINT64_MAX >> 1) / 10) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text_[i] - '0');
  }
  if (i == pos_) return std::nullopt;
  pos_ = i;
  return value;
}

std::optional<uint32_t> TImapParser::Number() {
  const size_t start = pos_;
  std::optional<uint64_t> value = Number64();
  if (!value || *value > UINT32_MAX) {
    // Number64 has already moved past the digits when the value is merely too large, so the
    // position is put back.
    pos_ = start;
    return std::nullopt;
  }
  return static_cast<uint32_t>(*value);
}

std::optional<std::string> TImapParser::Flag() {
  const size_t start = pos_;
  if (Take('\\')) {
    // '*' is no atom character, so "\*" needs its own case before Atom is tried.
    if (Take('*')) return std::string("\\*");
    std::optional<std::string> atom = Atom();
    if (!atom) {
      pos_ = start;
      return std::nullopt;
    }
    return "\\" + *atom;
  }
  return Atom();
}

// Collects characters without checking their order: "1,,:" comes back as a token, so the grammar
// is left to whoever interprets the set.
std::optional<std::string> TImapParser::SequenceSet() {
  size_t end = pos_;
  while (end < text_.size() && ((text_[end] >= '0' && text_[end] <= '9') || text_[end] == '*' ||
                                text_[end] == ':' || text_[end] == ',' || text_[end] == '$'))
    ++end;
  if (end == pos_) return std::nullopt;
  std::string set(text_.substr(pos_, end - pos_));
  pos_ = end;
  return set;
}

std::optional<uint64_t> TrailingLiteral(std::string_view line, bool& sync) {
  if (!line.ends_with('}')) return std::nullopt;
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // Leaves out both braces: "{5+}" gives "5+", and after the '+' is dropped, the length 5 with
  // `sync` false.
  std::string_view inside = line.substr(open + 1, line.size() - open - 2);
  sync = true;
  if (inside.ends_with('+')) {
    sync = false;
    inside.remove_suffix(1);
  }
  // Nineteen digits reach at most 9999999999999999999, below 2^64, so the sum needs no overflow
  // check.
  if (inside.empty() || inside.size() > 19) return std::nullopt;
  uint64_t length = 0;
  for (char c : inside) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<unsigned>(c - '0');
  }
  return length;
}

}  // namespace pelmar
