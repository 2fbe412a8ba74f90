// The pieces of a message that IMAP hands out without a MIME parser: the
// header and the text after it, chosen header fields, and the dates.
//
//   HeaderLength(message): the length of the header with the empty line
//     that ends it (the whole message when it has none).
//   HeaderFields(header, names, without): the fields of the header whose
//     names are (`without`: are not) among `names`, ignoring case, each
//     with its continuation lines, followed by the empty line.
//   HeaderValue(header, name): the unfolded value of the first field of
//     that name, or none.
//   InternalDate(when): "17-Jul-1996 02:44:25 -0700" in local time.
//   ParseImapDate(text): a date "1-Feb-1994" (time 00:00 local) or a
//     date-time as InternalDate writes it; none when it is neither.
//   ParseHeaderDate(text): the time an RFC 5322 Date field names, or none.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

size_t HeaderLength(std::string_view message);
std::string HeaderFields(std::string_view header, const std::vector<std::string>& names,
                         bool without);
std::optional<std::string> HeaderValue(std::string_view header, std::string_view name);
std::string InternalDate(int64_t when);
std::optional<int64_t> ParseImapDate(std::string_view text);
std::optional<int64_t> ParseHeaderDate(std::string_view text);

}  // namespace pelmar
