// The lines of a stored message as RETR and TOP send them.
//
//   SendMessage(path, insertCr, limit, alive, send): reads the message file
//     line by line and hands each line, without its line end, to `send`:
//     the header, the empty line that ends it, then the body (all of it, or
//     with `limit` >= 0 only its first `limit` lines). Stored lines already
//     carry the transparency dots of the SMTP stream, so none is added.
//     With `insertCr`, a header "Content-Transfer-Encoding: base64" has the
//     body re-wrapped: each stored body line goes out in pieces of at most
//     76 characters (a piece after the first that starts with a dot gets
//     a second one) and empty body lines are left out (the limit still
//     counts stored lines). Stops when `alive` drops. False when `send`
//     failed; a file that can't be read sends nothing and is no failure.
//   IsBase64Encoding(line): whether a header line asks for the re-wrapping.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/lifetime.h"

namespace pelmar {

using TLineSender = std::function<bool(std::string_view line)>;

bool SendMessage(const std::string& path, bool insertCr, int limit, const TLifetime* alive,
                 const TLineSender& send);
bool IsBase64Encoding(std::string_view line);

}  // namespace pelmar
