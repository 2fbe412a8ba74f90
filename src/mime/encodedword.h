// Header text to UTF-8: RFC 2047 encoded words ("=?ISO-2022-JP?B?...?=") in
// any charset iconv knows, and raw 8-bit bytes as an office's mail holds
// them (UTF-8, else CP932, else Windows-1252).
//
//   DecodeHeaderText(raw): never fails. Blanks between two encoded words go;
//   the bytes of neighbouring words of one charset are joined before they
//   are converted, since mailers split a character between two words. An
//   encoded word is taken anywhere, not only between blanks: mailers put
//   them inside quotes and next to punctuation. A malformed one stays text.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

std::string DecodeHeaderText(std::string_view raw);

}  // namespace pelmar
