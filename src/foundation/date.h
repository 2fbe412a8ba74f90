// The RFC 822 date text of greetings, headers and message records.
//
//   Rfc822Date(out[, when]): "Mon, 5 Jan 2026 09:03:07 +0900" for the local
//     time now (or at `when`), the zone being the local offset from UTC with
//     daylight saving included; false only when the local time can't be
//     determined (out is then left empty).
#pragma once

#include <ctime>
#include <string>

namespace pelmar {

bool Rfc822Date(std::string& out);
bool Rfc822Date(std::string& out, std::time_t when);

}  // namespace pelmar
