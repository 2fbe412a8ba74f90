// Texts of mail in any charset, to UTF-8 (through glibc iconv).
//
//   ToUtf8(text, charset): the whole text in UTF-8; none when the charset is
//     unknown or any byte sequence has no counterpart in it. The names mail
//     uses are mapped to the tables that real mail needs: Shift_JIS to CP932
//     (Windows' extensions), EUC-JP to its Windows form, ISO-2022-JP read
//     through CP932 (so that its NEC and IBM rows and half-width katakana
//     come through, and a text reads the same in either), ISO-8859-1 as
//     Windows-1252, undeclared 8-bit bytes in US-ASCII text as below.
//   ToUtf8Lossy(text, charset): never fails: a sequence that does not convert
//     becomes U+FFFD; an unknown charset or raw 8-bit text is read as UTF-8,
//     else CP932 (what an office's undeclared mail is), else Latin-1.
//   IsUtf8(text): whether the text is well-formed UTF-8 (no overlong forms,
//     no surrogates).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

std::optional<std::string> ToUtf8(std::string_view text, std::string_view charset);
std::string ToUtf8Lossy(std::string_view text, std::string_view charset);
bool IsUtf8(std::string_view text);

}  // namespace pelmar
