// printf-style formatting into std::string.
//
//   Format(fmt, ...), FormatV(fmt, args): the formatted text; a format error
//   gives the empty text.
#pragma once

#include <cstdarg>
#include <string>

namespace pelmar {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args);

}  // namespace pelmar
