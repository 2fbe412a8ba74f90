// Letter case of protocol text: commands and keywords, host and domain
// names, header field names, addresses. Only the ASCII letters have a case
// (the i;ascii-casemap of RFC 4790); bytes beyond ASCII stand for
// themselves, whatever the locale.
//
//   AsciiLower(text) / AsciiUpper(text): the text in lower or upper case.
//   SameAscii(a, b): whether the texts are equal but for letter case.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
bool SameAscii(std::string_view a, std::string_view b);

}  // namespace pelmar
