// IMAP strings (RFC 3501, RFC 9051): a quoted string where the text allows
// one, else a literal ("{5}\r\nab\"cd"). Text with 8-bit bytes or line
// breaks is always a literal, which every client reads. NUL, which no IMAP
// string may hold, is left out.
//
//   AppendImapString(out, text): the string form of `text`.
//   AppendImapNString(out, text): NIL when there is no text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

void AppendImapString(std::string& out, std::string_view text);
void AppendImapNString(std::string& out, const std::optional<std::string>& text);

}  // namespace pelmar
