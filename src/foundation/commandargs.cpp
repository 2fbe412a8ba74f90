// Splitting of command lines at unquoted spaces.
#include "foundation/commandargs.h"

namespace pelmar {

std::vector<std::string_view> CommandArgs(std::string_view line, size_t most) {
  std::vector<std::string_view> args;
  size_t start = std::string_view::npos;  // where the open argument begins
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] != ' ' || quoted) continue;
    if (start != std::string_view::npos) args.push_back(line.substr(start, i - start));
    if (args.size() == most) return args;
    start = i + 1;
  }
  if (start != std::string_view::npos && args.size() < most) args.push_back(line.substr(start));
  return args;
}

}  // namespace pelmar
