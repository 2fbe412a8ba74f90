// IMAP flags: see imapflags.h.
#include "imapd/imapflags.h"

#include "imapd/imapparser.h"

namespace pelmar {

namespace {

// Ties a system flag's name on the wire to its bit in TFolderMessage::Flags.
struct TNamedFlag {
  const char* Name;
  unsigned Bit;
};
// FlagsText writes the system flags in this order.
constexpr TNamedFlag kNamed[] = {{"\\Seen", kFlagSeen},
                                 {"\\Answered", kFlagAnswered},
                                 {"\\Flagged", kFlagFlagged},
                                 {"\\Deleted", kFlagDeleted},
                                 {"\\Draft", kFlagDraft}};

// Adds one flag to `out`. A repeated system flag sets the same bit again, while a repeated keyword
// is added twice. A keyword of exactly kMaxKeywordLength still passes.
bool TakeFlag(const std::string& flag, TFlagChange& out, TImapParser& parser) {
  if (flag.starts_with('\\')) {
    for (const TNamedFlag& named : kNamed) {
      if (SameWord(flag, named.Name)) {
        out.Flags |= named.Bit;
        return true;
      }
    }
    parser.Fail("Unknown flag " + flag);
    return false;
  }
  if (flag.size() > TFolderState::kMaxKeywordLength) {
    parser.Fail("Keyword too long");
    return false;
  }
  out.Keywords.push_back(flag);
  return true;
}

}  // namespace

std::string FlagsText(const TFolderMessage& message) {
  std::string text = "(";
  for (const TNamedFlag& named : kNamed) {
    if ((message.Flags & named.Bit) == 0) continue;
    // The text starts as "(", so a size above 1 means a flag is already there and a blank has to
    // come first.
    if (text.size() > 1) text += ' ';
    text += named.Name;
  }
  for (const std::string& keyword : message.Keywords) {
    if (text.size() > 1) text += ' ';
    text += keyword;
  }
  return text + ")";
}

// Adds to `out` without clearing it, and flags read before a bad one stay there. "()" is valid and
// adds nothing.
bool ParseFlags(TImapParser& parser, TFlagChange& out) {
  const bool list = parser.Take('(');
  bool first = true;
  while (!parser.AtEnd() && !(list && parser.Peek(')'))) {
    if (!first && !parser.Space()) break;
    first = false;
    std::optional<std::string> flag = parser.Flag();
    if (!flag) {
      parser.Fail("Bad flag");
      return false;
    }
    if (!TakeFlag(*flag, out, parser)) return false;
    if (!list && parser.AtEnd()) break;
  }
  // A list cut short, such as "(\Seen", leaves the loop at the end of the text and fails here.
  if (list && !parser.Take(')')) {
    parser.Fail("Bad flag list");
    return false;
  }
  return true;
}

}  // namespace pelmar
