// POP3 command recognition, argument splitting and the masked trace form.
#include "pop3d/pop3command.h"

#include <array>
#include <climits>

#include "foundation/commandargs.h"
#include "foundation/conf.h"

namespace pelmar {
namespace {

// Takes POP3 command lines apart for the dialogue and for its trace. The functions share no state
// and return copies, so a result may outlive the line it came from. Finding the arguments is left
// to CommandArgs, for both Pop3Args and MaskSecret. This limit bounds how much of a client's text
// an error reply repeats.
constexpr size_t kMaxUnknownName = 127;

}  // namespace

std::string UnknownName(std::string_view line) {
  // Without a space, find gives npos and the whole line is the name.
  std::string_view word = line.substr(0, line.find(' '));
  return std::string(word.substr(0, kMaxUnknownName));
}

TPop3Args Pop3Args(std::string_view line) {
  TPop3Args args;
  std::vector<std::string_view> found = CommandArgs(line, 2);
  auto piece = [&](size_t index) {
    return index < found.size() ? std::string(found[index].substr(0, TPop3Args::kMaxArg))
                                : std::string();
  };
  args.First = piece(0);
  args.Second = piece(1);
  args.Count = !args.Second.empty() ? 2 : !args.First.empty() ? 1 : 0;
  return args;
}

int LeadingNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) {
      // Pinned one above INT_MAX, so further digits can't overflow `value`, and "-2147483648" or
      // anything lower still comes out as INT_MIN.
      value = static_cast<long long>(INT_MAX) + 1;
      if (!negative) return INT_MAX;
    }
  }
  if (negative) return value > INT_MAX ? INT_MIN : static_cast<int>(-value);
  return static_cast<int>(value);
}

std::string MaskSecret(std::string_view line) {
  // The secret is the first argument of PASS and CHPS, the second of APOP.
  size_t secretArg;
  if (IsKey(line, "PASS") || IsKey(line, "CHPS")) {
    secretArg = 0;
  } else if (IsKey(line, "APOP")) {
    secretArg = 1;
  } else {
    return std::string(line);
  }
  std::vector<std::string_view> args = CommandArgs(line, secretArg + 1);
  if (args.size() <= secretArg) return std::string(line);
  // The arguments are views into `line`, so the pointer difference is the secret's offset.
  // Everything from there on is dropped: "APOP bob 1234 x" becomes "APOP bob ****".
  return std::string(line.substr(0, args[secretArg].data() - line.data())) + "****";
}

}  // namespace pelmar
