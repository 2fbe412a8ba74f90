// Internet date and time (RFC 3339) as ACME writes it: "2025-01-02T03:04:05Z",
// with fractions of a second and a "+hh:mm" or "-hh:mm" offset allowed.
//
//   ParseRfc3339(text): the time, or none when the text is no such date.
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

namespace pelmar {

std::optional<time_t> ParseRfc3339(std::string_view text);

}  // namespace pelmar
