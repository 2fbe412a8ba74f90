// Parsing of POP3 server command lines.
//
//   Pop3Kind(line): the command named by the line and the name used in its
//     replies. The first four characters are compared without regard to
//     case against USER, PASS, QUIT, STAT, LIST, RETR, DELE, NOOP, then the
//     first three against TOP, then UIDL, RSET, APOP, CHPS, CAPA, STLS, in
//     that order
//     (so "TOPS" is TOP and "USERS" is USER). A known command is named in
//     lower case; any other is named by the line up to its first space, at
//     most 127 characters.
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

enum class TPop3Command : int {
  kUnknown = 0,
  kUser = 1,
  kPass = 2,
  kQuit = 3,
  kStat = 4,
  kList = 5,
  kRetr = 6,
  kDele = 7,
  kNoop = 8,
  kTop = 9,
  kUidl = 10,
  kRset = 11,
  kApop = 12,
  kChps = 13,
  kCapa = 14,
  kStls = 15,
};

struct TPop3Kind {
  TPop3Command Kind = TPop3Command::kUnknown;
  std::string Name;
};

struct TPop3Args {
  static constexpr size_t kMaxArg = 128;
  std::string First;
  std::string Second;
  int Count = 0;
};

TPop3Kind Pop3Kind(std::string_view line);
TPop3Args Pop3Args(std::string_view line);
int LeadingNumber(std::string_view text);
std::string MaskSecret(std::string_view line);

}  // namespace pelmar
