// Parsing of SMTP server command lines: arguments and addresses.
#include "smtpd/smtpcommand.h"

#include <vector>

#include "foundation/commandargs.h"
#include "foundation/conf.h"

namespace pelmar {
namespace {

// The line up to its end: NUL, CR or LF.
std::string_view LineBody(std::string_view line) {
  // The length 3 is needed: made from the plain literal, the set would end at its leading NUL and
  // be empty.
  size_t end = line.find_first_of(std::string_view("\0\r\n", 3));
  return end == std::string_view::npos ? line : line.substr(0, end);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void SplitArgs(std::string_view line, std::string& first, std::string& second) {
  std::vector<std::string_view> args = CommandArgs(LineBody(line), 2);
  // A missing argument assigns the empty view, so text from an earlier call doesn't stay in first
  // or second.
  first.assign(args.size() > 0 ? args[0] : std::string_view());
  second.assign(args.size() > 1 ? args[1] : std::string_view());
}

std::string ParseAddress(std::string_view text) {
  text = LineBody(text);
  std::string address;
  size_t open = text.find('<');
  if (open == std::string_view::npos) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"' || c == '(' || IsBlank(c)) break;
      address += c;
    }
    return address;
  }
  size_t second = text.find('<', open + 1);
  size_t i = (second == std::string_view::npos ? open : second) + 1;
  bool quoted = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    // Inside quotes a '>' or a blank belongs to the address: <"a b"@c.d> gives "a b"@c.d, quotes
    // included. Without a closing '>' the address runs to the end of the line.
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == '>' || c == '(' || IsBlank(c))) break;
    address += c;
  }
  return address;
}

}  // namespace pelmar
