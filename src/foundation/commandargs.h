// Argument splitting of protocol command lines.
//
//   CommandArgs(line, most): the first `most` arguments of a command line:
//     the texts after each unquoted space of the line up to the next one
//     (or the end). A double quote toggles a stretch in which spaces don't
//     separate, and stays in the text; only the space separates, so two
//     spaces in a row give an empty argument. Fewer come back when the line
//     has fewer spaces. The texts point into `line`. Never fails.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace pelmar {

std::vector<std::string_view> CommandArgs(std::string_view line, size_t most);

}  // namespace pelmar
