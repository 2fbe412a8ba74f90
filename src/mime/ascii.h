// The ASCII character classes of mail syntax, shared by the readers here.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// A blank inside a line (RFC 5322's WSP).
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A blank or a line break: what folding leaves between tokens.
inline bool IsSpace(char c) { return IsBlank(c) || c == '\r' || c == '\n'; }

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// The value of a hex digit of either case, or -1.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace pelmar
