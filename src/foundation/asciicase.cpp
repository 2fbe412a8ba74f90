// ASCII letter case.
#include "foundation/asciicase.h"

#include <algorithm>

namespace pelmar {

namespace {

char LowerOf(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperOf(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string AsciiLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), LowerOf);
  return text;
}

std::string AsciiUpper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), UpperOf);
  return text;
}

bool SameAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerOf(x) == LowerOf(y);
         });
}

}  // namespace pelmar
