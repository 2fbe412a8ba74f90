// Reading a new password for a verb: from the terminal without echo (asked
// twice), or with --stdin as the first line of standard input. Never from
// the command line, where other users could read it.
//
//   ReadNewPassword(fromStdin, prompt, password): the password as typed
//     (without its line end); false with `error` set when there is no
//     terminal, the two entries differ, or nothing could be read.
#pragma once

#include <string>

namespace pelmar {

bool ReadNewPassword(bool fromStdin, const std::string& prompt, std::string& password,
                     std::string& error);

}  // namespace pelmar
