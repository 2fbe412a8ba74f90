// Parsing of SMTP server command lines.
//
//   SplitArgs(line, first, second): the texts between the first and second,
//     and between the second and third unquoted space of the line (only
//     spaces separate; a double quote toggles a stretch in which they don't,
//     and stays in the argument). The line ends at NUL, CR or LF.
//   ParseAddress(text): the bare address of a MAIL FROM: or RCPT TO:
//     argument: the text inside angle brackets (after the second '<' when
//     there are two), or a bare address up to its first blank; parameters
//     after it are ignored, "<>" gives the empty address. Never fails.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

void SplitArgs(std::string_view line, std::string& first, std::string& second);
std::string ParseAddress(std::string_view text);

}  // namespace pelmar
