// FETCH data items: see imapfetch.h.
#include "imapd/imapfetch.h"

#include <algorithm>
#include <cctype>

#include "foundation/asciicase.h"
#include "foundation/format.h"
#include "imapd/imapdate.h"
#include "imapd/imapflags.h"
#include "imapd/imapparser.h"
#include "imapd/imapsource.h"
#include "mime/imapbody.h"
#include "mime/imapsection.h"

namespace pelmar {

namespace {

using TKind = TFetchItem::TKind;

// Items one FETCH may ask for.
constexpr size_t kMaxItems = 64;
// Field names one HEADER.FIELDS list may hold; ParseFieldList refuses the one after the 64th.
constexpr size_t kMaxFields = 64;

TFetchItem Whole(std::string section, std::string name, bool peek) {
  TFetchItem item;
  item.Kind = TKind::kSection;
  item.Section = std::move(section);
  item.Name = std::move(name);
  item.Peek = peek;
  return item;
}

// Reads the blank, the parenthesis and at least one name. An empty list fails, and SectionLabel
// relies on that: it takes empty Fields to mean that there is no list. Names read before a failure
// stay in `fields`, so the caller has to drop the item.
bool ParseFieldList(TImapParser& parser, std::vector<std::string>& fields) {
  if (!parser.Space() || !parser.Take('(') || !parser.Enter()) return false;
  do {
    std::optional<std::string> name = parser.AString();
    if (!name || name->empty() || fields.size() >= kMaxFields) return false;
    fields.push_back(*name);
  } while (parser.Space());
  parser.Leave();
  return parser.Take(')');
}

// A header field name as the section text writes it: an atom, or quoted.
std::string FieldText(const std::string& name) {
  // An empty name would pass this test and come out as nothing, but ParseFieldList lets none
  // through.
  if (std::all_of(name.begin(), name.end(), TImapParser::IsAtomChar)) return name;
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The section as it stands between the brackets, field list included.
std::string SectionLabel(const TFetchItem& item) {
  // The label serves twice: as the section ImapSection looks up and as the name in the response.
  // "HEADER.FIELDS" with From and To gives "HEADER.FIELDS (From To)", the names in the client's
  // spelling and order.
  std::string label = item.Section;
  if (!item.Fields.empty()) {
    label += " (";
    for (size_t i = 0; i < item.Fields.size(); ++i)
      label += (i ? " " : "") + FieldText(item.Fields[i]);
    label += ")";
  }
  return label;
}

// "1.2." and the like: part numbers, each followed by a dot but the last;
// false for a zero.
bool ParsePartNumbers(TImapParser& parser, std::string& section) {
  // "1.2]" leaves "1.2"; "1.MIME]" leaves "1.", since no number follows the dot; "HEADER]" leaves
  // the section empty. All three return true, and the callers tell them apart by the empty text
  // and the trailing dot.
  while (true) {
    std::optional<uint32_t> part = parser.Number();
    if (!part) return true;
    if (*part == 0) return false;
    section += std::to_string(*part);
    if (!parser.Take('.')) return true;
    section += '.';
  }
}

// "<origin.length>" after a section.
bool ParsePartial(TImapParser& parser, TFetchItem& item) {
  if (!parser.Take('<')) return true;
  // An origin past the end is accepted here, because the size of the section isn't known yet; Cut
  // turns it into an empty string. A length of zero is refused.
  std::optional<uint64_t> origin = parser.Number64();
  if (!origin || !parser.Take('.')) return false;
  std::optional<uint64_t> length = parser.Number64();
  if (!length || *length == 0 || !parser.Take('>')) return false;
  item.Partial = std::make_pair(*origin, *length);
  return true;
}

// "[section]" and the optional "<origin.length>" after BODY / BODY.PEEK.
bool ParseSection(TImapParser& parser, TFetchItem& item) {
  if (!parser.Take('[')) return false;
  std::string section;
  if (!ParsePartNumbers(parser, section)) return false;
  const bool numbered = !section.empty();
  // A word may stand only at the start or after a dot. "1.2" ends without a dot, so the next thing
  // has to be the bracket.
  if (!numbered || section.ends_with('.')) {
    std::optional<std::string> word = parser.Atom();
    if (word) {
      const std::string upper = AsciiUpper(*word);
      if (upper == "HEADER.FIELDS" || upper == "HEADER.FIELDS.NOT") {
        if (!ParseFieldList(parser, item.Fields)) return false;
      } else if (upper != "HEADER" && upper != "TEXT" && !(numbered && upper == "MIME")) {
        return false;
      }
      // Stored in upper case, because SectionBytes compares the section with "TEXT" exactly.
      section += upper;
    } else if (numbered) {
      return false;
    }
  }
  if (!parser.Take(']')) return false;
  item.Section = section;
  return ParsePartial(parser, item);
}

// "[1.2]" after BINARY, BINARY.PEEK and BINARY.SIZE: part numbers only.
bool ParseBinarySection(TImapParser& parser, TFetchItem& item, bool partial) {
  // "BINARY[]" passes with an empty section, which BinaryBytes takes as the whole message. For
  // BINARY.SIZE `partial` is false, so a "<" after the bracket is left unread.
  if (!parser.Take('[') || !ParsePartNumbers(parser, item.Section) || item.Section.ends_with('.') ||
      !parser.Take(']'))
    return false;
  return !partial || ParsePartial(parser, item);
}

// Reads one item and appends it only once it has parsed completely. The macros are unknown names
// here, so "(ALL)" fails: ParseFetchItems takes them only outside a list.
bool ParseItem(TImapParser& parser, std::vector<TFetchItem>& items) {
  std::optional<std::string> word = parser.Name();
  if (!word) return false;
  const std::string name = AsciiUpper(*word);
  // "BODY[", "BINARY[" and the like: the name stops at '['.
  if ((name == "BODY" && parser.Peek('[')) || name == "BODY.PEEK") {
    TFetchItem item;
    item.Kind = TKind::kSection;
    item.Peek = name == "BODY.PEEK";
    if (!ParseSection(parser, item)) return false;
    items.push_back(std::move(item));
    return true;
  }
  if (name == "BINARY" || name == "BINARY.PEEK" || name == "BINARY.SIZE") {
    TFetchItem item;
    item.Kind = name == "BINARY.SIZE" ? TKind::kBinarySize : TKind::kBinary;
    // BINARY.SIZE counts as a peek too: it returns a number and no content.
    item.Peek = name != "BINARY";
    if (!ParseBinarySection(parser, item, item.Kind == TKind::kBinary)) return false;
    items.push_back(std::move(item));
    return true;
  }
  // "BODY" gets this far only when no '[' follows, so below it means the structure.
  if (name == "FLAGS") items.push_back(TFetchItem::Of(TKind::kFlags));
  else if (name == "INTERNALDATE") items.push_back(TFetchItem::Of(TKind::kInternalDate));
  else if (name == "RFC822.SIZE") items.push_back(TFetchItem::Of(TKind::kSize));
  else if (name == "UID") items.push_back(TFetchItem::Of(TKind::kUid));
  else if (name == "MODSEQ") items.push_back(TFetchItem::Of(TKind::kModSeq));
  else if (name == "ENVELOPE") items.push_back(TFetchItem::Of(TKind::kEnvelope));
  else if (name == "BODY") items.push_back(TFetchItem::Of(TKind::kBody));
  else if (name == "BODYSTRUCTURE") items.push_back(TFetchItem::Of(TKind::kBodyStructure));
  else if (name == "RFC822") items.push_back(Whole("", "RFC822", false));
  else if (name == "RFC822.HEADER") items.push_back(Whole("HEADER", "RFC822.HEADER", true));
  else if (name == "RFC822.TEXT") items.push_back(Whole("TEXT", "RFC822.TEXT", false));
  else return false;
  return true;
}

// True when the section starts with a part number, as in "1.2" or "1.MIME"; a section that is only
// a word starts with a letter.
bool Numbered(const std::string& section) {
  return !section.empty() && std::isdigit(static_cast<unsigned char>(section[0]));
}

// The octets of BODY[section]: the message's own header sections from its
// header alone, whole text and TEXT without a parse, parts from the tree.
std::string SectionBytes(const TFetchItem& item, TMessageSource& source) {
  std::string out;
  if (Numbered(item.Section)) {
    if (!ImapSection(source.Text(), source.Structure(), SectionLabel(item), out)) out.clear();
    return out;
  }
  if (item.Section.empty()) return std::string(source.Text());
  if (item.Section == "TEXT") {
    const std::string_view text = source.Text();
    // substr throws when the start lies past the end, so the header length is capped at the size
    // of the text.
    return std::string(text.substr(std::min(text.size(), source.HeaderPart().headerLength)));
  }
  const std::string_view header = source.Header();
  if (!ImapSection(header, source.HeaderPart(), SectionLabel(item), out)) out.clear();
  return out;
}

// Applies "<origin.length>" to the finished bytes. Of 10 bytes, <4.20> gives the 6 from offset 4
// on, since substr stops at the end; <10.5> gives an empty string.
std::string Cut(std::string bytes, const TFetchItem& item) {
  if (!item.Partial) return bytes;
  const uint64_t origin = item.Partial->first;
  return origin >= bytes.size() ? std::string() : bytes.substr(origin, item.Partial->second);
}

// The name the response carries. Only the origin of a partial is repeated: a request for
// BODY.PEEK[TEXT]<4.20> is answered as "BODY[TEXT]<4>", without PEEK and without the length.
std::string ItemName(const TFetchItem& item) {
  if (!item.Name.empty()) return item.Name;
  const char* kind = item.Kind == TKind::kBinarySize ? "BINARY.SIZE"
                     : item.Kind == TKind::kBinary   ? "BINARY"
                                                     : "BODY";
  std::string name = std::string(kind) + "[" + SectionLabel(item) + "]";
  if (item.Partial) name += "<" + std::to_string(item.Partial->first) + ">";
  return name;
}

// BINARY[part] decoded; none for an unknown transfer encoding. A part
// that doesn't exist is empty.
std::optional<std::string> BinaryBytes(const TFetchItem& item, TMessageSource& source) {
  std::string out;
  if (item.Section.empty()) return std::string(source.Text());
  switch (ImapBinarySection(source.Text(), source.Structure(), item.Section, out)) {
    case TBinaryResult::kOk:
      return out;
    case TBinaryResult::kNoSuchPart:
      return std::string();
    case TBinaryResult::kUnknownEncoding:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Appends to `items` and may leave some there when it fails. Text after the last item stays in the
// parser for the caller to check.
bool ParseFetchItems(TImapParser& parser, std::vector<TFetchItem>& items) {
  if (parser.Take('(')) {
    if (!parser.Enter()) return false;
    do {
      if (items.size() >= kMaxItems || !ParseItem(parser, items)) return false;
    } while (parser.Space());
    parser.Leave();
    return parser.Take(')');
  }
  std::optional<std::string> word;
  {
    // A second parser reads the word ahead, so `parser` hasn't moved if it is no macro and
    // ParseItem can read the same word from its start.
    TImapParser probe(parser.Rest());
    word = probe.Name();
  }
  const std::string macro = AsciiUpper(word.value_or(""));
  if (macro == "ALL" || macro == "FAST" || macro == "FULL") {
    parser.Name();
    // FAST is these three items, ALL adds the envelope, and FULL adds the envelope and the body
    // structure.
    for (TKind kind : {TKind::kFlags, TKind::kInternalDate, TKind::kSize})
      items.push_back(TFetchItem::Of(kind));
    if (macro != "FAST") items.push_back(TFetchItem::Of(TKind::kEnvelope));
    if (macro == "FULL") items.push_back(TFetchItem::Of(TKind::kBody));
    return true;
  }
  return ParseItem(parser, items);
}

// Section and binary items are the only ones whose Peek counts, so RFC822.HEADER, built with Peek
// set, leaves the message unseen.
bool SetsSeen(const std::vector<TFetchItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const TFetchItem& i) {
    return (i.Kind == TKind::kSection || i.Kind == TKind::kBinary) && !i.Peek;
  });
}

// The count is of octets and comes first, so the bytes may hold quotes or line ends without
// escaping.
std::string LiteralText(std::string_view bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + std::string(bytes);
}

// Writes the items in the order they were asked for, duplicates included. When it returns false,
// `out` still holds the items before the failing one and shouldn't be sent.
bool FetchData(const std::vector<TFetchItem>& items, const TFolderMessage& message,
               TMessageSource& source, std::string& out) {
  out.clear();
  for (const TFetchItem& item : items) {
    if (!out.empty()) out += ' ';
    switch (item.Kind) {
      case TKind::kFlags:
        out += "FLAGS " + FlagsText(message);
        break;
      case TKind::kInternalDate:
        out += "INTERNALDATE \"" + InternalDate(message.Arrived) + "\"";
        break;
      case TKind::kSize:
        out += "RFC822.SIZE " + std::to_string(message.Size);
        break;
      case TKind::kUid:
        out += "UID " + std::to_string(message.Uid);
        break;
      case TKind::kModSeq:
        out += Format("MODSEQ (%llu)", static_cast<unsigned long long>(message.ModSeq));
        break;
      case TKind::kEnvelope:
        out += "ENVELOPE ";
        out += source.Envelope();
        break;
      case TKind::kBody:
      case TKind::kBodyStructure:
        out += (item.Kind == TKind::kBody ? "BODY " : "BODYSTRUCTURE ") +
               ImapBodyStructure(source.Structure(), item.Kind == TKind::kBodyStructure);
        break;
      case TKind::kSection:
        out += ItemName(item) + " " + LiteralText(Cut(SectionBytes(item, source), item));
        break;
      case TKind::kBinary:
      case TKind::kBinarySize: {
        std::optional<std::string> bytes = BinaryBytes(item, source);
        // Both BINARY and BINARY.SIZE need the decoded part, so an unknown encoding fails either
        // one.
        if (!bytes) return false;
        if (item.Kind == TKind::kBinarySize) {
          // The size is that of the whole decoded part; Cut isn't applied.
          out += ItemName(item) + " " + std::to_string(bytes->size());
          break;
        }
        *bytes = Cut(std::move(*bytes), item);
        // Octets a string can't hold go in a literal8.
        if (bytes->find('\0') != std::string::npos)
          out += ItemName(item) + " ~" + LiteralText(*bytes);
        else out += ItemName(item) + " " + LiteralText(*bytes);
        break;
      }
    }
  }
  return true;
}

}  // namespace pelmar
