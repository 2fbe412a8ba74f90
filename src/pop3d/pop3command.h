// Parsing of POP3 server command lines.
//
//   UnknownName(line): how replies name a command that is not known: the
//     line up to its first space, at most 127 characters.
//   Pop3Args(line): the first and second argument (texts between unquoted
//     spaces after the command, a double quote toggling a stretch in which
//     spaces don't separate and staying in the text), each cut to 128
//     characters, and how many are present (0, 1 or 2).
//   LeadingNumber(text): the decimal number the text begins with (an
//     optional sign, then digits), held to the range of int; 0 when it
//     begins with none.
//   MaskSecret(line): the traced form of a received line: the argument of
//     PASS, the digest of APOP and the new password of CHPS become "****".
// None of them fails.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

struct TPop3Args {
  static constexpr size_t kMaxArg = 128;
  std::string First;
  std::string Second;
  int Count = 0;
};

std::string UnknownName(std::string_view line);
TPop3Args Pop3Args(std::string_view line);
int LeadingNumber(std::string_view text);
std::string MaskSecret(std::string_view line);

}  // namespace pelmar
