// The data items of FETCH: what a client asks for, and the response that
// gives it.
//
//   ParseFetchItems(parser, items): one item, a macro (ALL, FAST, FULL) or
//     a parenthesised list; false (the parser's error set) for anything
//     else.
//   NeedsText(items): whether an item needs the message text.
//   SetsSeen(items): whether an item (a BODY[...] without PEEK, RFC822,
//     RFC822.TEXT) marks the message \Seen.
//   FetchData(items, message, text, out): the data items of one message,
//     separated by blanks (without "* n FETCH (" and ")"), literals in
//     wire form; `text` is the message's plain text (empty when not
//     needed). A section that doesn't exist gives an empty string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/folderstate.h"

namespace pelmar {

class TImapParser;

struct TFetchItem {
  enum class TKind {
    kFlags,
    kInternalDate,
    kSize,
    kUid,
    kModSeq,
    kSection,  // BODY[...], BODY.PEEK[...], RFC822, RFC822.HEADER, RFC822.TEXT
  };
  TKind Kind = TKind::kFlags;
  bool Peek = false;
  // The section: "" (whole), "HEADER", "TEXT", "HEADER.FIELDS",
  // "HEADER.FIELDS.NOT", or a part number with them.
  std::string Section;
  std::vector<std::string> Fields;
  std::optional<std::pair<uint64_t, uint64_t>> Partial;  // origin, length
  // The name of the item in the response, when not BODY[section]<origin>.
  std::string Name;
};

bool ParseFetchItems(TImapParser& parser, std::vector<TFetchItem>& items);
bool NeedsText(const std::vector<TFetchItem>& items);
bool SetsSeen(const std::vector<TFetchItem>& items);
std::string FetchData(const std::vector<TFetchItem>& items, const TFolderMessage& message,
                      std::string_view text);
// A literal in wire form: "{N}" CR LF, then the bytes.
std::string LiteralText(std::string_view bytes);

}  // namespace pelmar
