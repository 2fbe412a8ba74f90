// The dates of messages as IMAP writes and reads them.
//
//   InternalDate(when): "17-Jul-1996 02:44:25 -0700" in local time.
//   ParseImapDate(text): a date "1-Feb-1994" (time 00:00 local) or a
//     date-time as InternalDate writes it; none when it is neither.
//   ParseHeaderDate(text): the time an RFC 5322 Date field names, or none.
//   HeaderDay(text): the calendar day that field names in its own zone
//     (days since 1 January 1970), or none.
//   LocalDay(when): the calendar day a time falls on here.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

std::string InternalDate(int64_t when);
std::optional<int64_t> ParseImapDate(std::string_view text);
std::optional<int64_t> ParseHeaderDate(std::string_view text);
std::optional<int64_t> HeaderDay(std::string_view text);
int64_t LocalDay(int64_t when);

}  // namespace pelmar
