// printf-style formatting into std::string.
#include "foundation/format.h"

#include <cstdio>

namespace pelmar {

// Formats into a stack buffer first and, when the text has 256 bytes or more, again into a string
// of the measured length; Format wraps its arguments for it.
std::string FormatV(const char* format, va_list args) {
  va_list copy;
  // The first pass uses up its list; args must stay unread for the second.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatV(format, args);
  va_end(args);
  return out;
}

}  // namespace pelmar
