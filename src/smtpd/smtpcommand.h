// Parsing of SMTP server command lines.
//
//   CommandKind(line): the command named by the first four characters of
//     the line, ignoring case (so "QUITE" is QUIT), or by the whole verb
//     STARTTLS; kUnknown for anything else, including lines shorter than
//     four characters.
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

enum class TSmtpCommand : int {
  kUnknown = 0,
  kQuit = 1,
  kNoop = 2,
  kHelo = 3,
  kEhlo = 4,
  kMail = 5,
  kRset = 6,
  kRcpt = 7,
  kData = 8,
  kAuth = 9,
  kStartTls = 10,
};

TSmtpCommand CommandKind(std::string_view line);
void SplitArgs(std::string_view line, std::string& first, std::string& second);
std::string ParseAddress(std::string_view text);

}  // namespace pelmar
