// Flags as IMAP writes and reads them.
//
//   FlagsText(message): "(\Seen \Flagged $Label1)", system flags first.
//   ParseFlags(parser, out): a flag list "(...)" or, without parentheses,
//     flags separated by blanks up to the end; false (with the parser's
//     error set) for a flag that can't be stored: \Recent, \* or an unknown
//     system flag, or a keyword too long.
//   kSystemFlags: the system flags a folder takes, for FLAGS responses.
#pragma once

#include <string>

#include "store/folderstate.h"

namespace pelmar {

class TImapParser;

inline constexpr const char* kSystemFlags = "\\Answered \\Flagged \\Deleted \\Seen \\Draft";

std::string FlagsText(const TFolderMessage& message);
bool ParseFlags(TImapParser& parser, TFlagChange& out);

}  // namespace pelmar
