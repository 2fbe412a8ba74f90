// The data items of FETCH: what a client asks for, and the response that
// gives it.
//
//   ParseFetchItems(parser, items): one item, a macro (ALL, FAST, FULL) or
//     a parenthesised list; false (the parser's error set) for anything
//     else.
//   SetsSeen(items): whether an item (a BODY[...] or BINARY[...] without
//     PEEK, RFC822, RFC822.TEXT) marks the message \Seen.
//   FetchData(items, message, source, out): the data items of one message,
//     separated by blanks (without "* n FETCH (" and ")"), literals in
//     wire form, read from `source` as far as they need. A section that
//     doesn't exist gives an empty string. False when a BINARY item names
//     a part whose transfer encoding is unknown (the command then answers
//     NO [UNKNOWN-CTE]).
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
class TMessageSource;

struct TFetchItem {
  enum class TKind {
    kFlags,
    kInternalDate,
    kSize,
    kUid,
    kModSeq,
    kEnvelope,
    kBody,           // BODY: the structure without extension data
    kBodyStructure,  // BODYSTRUCTURE
    kSection,        // BODY[...], BODY.PEEK[...], RFC822, RFC822.HEADER, RFC822.TEXT
    kBinary,         // BINARY[...], BINARY.PEEK[...]
    kBinarySize,     // BINARY.SIZE[...]
  };
  TKind Kind = TKind::kFlags;
  bool Peek = false;
  // The section without its field list: "" (whole), "HEADER", "TEXT",
  // "HEADER.FIELDS", "HEADER.FIELDS.NOT", a part number "1.2", or a part
  // number followed by one of those or by "MIME". BINARY takes part
  // numbers only.
  std::string Section;
  std::vector<std::string> Fields;
  std::optional<std::pair<uint64_t, uint64_t>> Partial;  // origin, length
  // The name of the item in the response, when not BODY[section]<origin>.
  std::string Name;

  static TFetchItem Of(TKind kind) {
    TFetchItem item;
    item.Kind = kind;
    return item;
  }
};

bool ParseFetchItems(TImapParser& parser, std::vector<TFetchItem>& items);
bool SetsSeen(const std::vector<TFetchItem>& items);
bool FetchData(const std::vector<TFetchItem>& items, const TFolderMessage& message,
               TMessageSource& source, std::string& out);
// A literal in wire form: "{N}" CR LF, then the bytes.
std::string LiteralText(std::string_view bytes);

}  // namespace pelmar
