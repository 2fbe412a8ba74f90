// Folder names on the wire: modified UTF-7 for IMAP4rev1 clients ("&ZeVnLIqe-"
// for 日本語), UTF-8 for clients that enabled it; inside, always UTF-8.
//
//   DecodeName(wire, utf8): the UTF-8 name, or none for a name that is not
//     valid in that form (bad base64, an unterminated or empty shift,
//     UTF-16 that doesn't pair, a shift that could have been plain ASCII,
//     invalid UTF-8). Raw UTF-8 is taken from rev1 clients too.
//   EncodeName(name, utf8): the wire form.
//   FolderNameProblem(name): why a UTF-8 name can't name a folder (control
//     characters, wildcards, an empty level, too long, too deep), or none.
//   QuotedName(wire): the name as a quoted string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

constexpr size_t kMaxFolderName = 200;
constexpr int kMaxFolderDepth = 16;

std::optional<std::string> DecodeName(std::string_view wire, bool utf8);
std::string EncodeName(std::string_view name, bool utf8);
std::optional<std::string> FolderNameProblem(std::string_view name);
std::string QuotedName(std::string_view wire);
bool ValidUtf8(std::string_view text);

}  // namespace pelmar
