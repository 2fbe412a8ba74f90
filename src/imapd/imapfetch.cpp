// FETCH data items: see imapfetch.h.
#include "imapd/imapfetch.h"

#include <algorithm>

#include "foundation/format.h"
#include "imapd/imapflags.h"
#include "imapd/imapmessage.h"
#include "imapd/imapparser.h"

namespace pelmar {

namespace {

using TKind = TFetchItem::TKind;

// Items one FETCH may ask for.
constexpr size_t kMaxItems = 64;
constexpr size_t kMaxFields = 64;

TFetchItem Simple(TKind kind) {
  TFetchItem item;
  item.Kind = kind;
  return item;
}

TFetchItem Whole(std::string section, std::string name, bool peek) {
  TFetchItem item;
  item.Kind = TKind::kSection;
  item.Section = std::move(section);
  item.Name = std::move(name);
  item.Peek = peek;
  return item;
}

bool ParseFieldList(TImapParser& parser, std::vector<std::string>& fields) {
  if (!parser.Space() || !parser.Take('(') || !parser.Enter()) return false;
  do {
    std::optional<std::string> name = parser.AString();
    if (!name || fields.size() >= kMaxFields) return false;
    fields.push_back(*name);
  } while (parser.Space());
  parser.Leave();
  return parser.Take(')');
}

// "[section]" and the optional "<origin.length>" after BODY / BODY.PEEK.
bool ParseSection(TImapParser& parser, TFetchItem& item) {
  if (!parser.Take('[')) return false;
  std::string section;
  // Part numbers first ("1.2."), then the text form.
  while (true) {
    std::optional<uint32_t> part = parser.Number();
    if (!part) break;
    if (*part == 0) return false;
    section += std::to_string(*part);
    if (!parser.Take('.')) break;
    section += '.';
  }
  const bool numbered = !section.empty();
  if (!numbered || section.ends_with('.')) {
    std::optional<std::string> word = parser.Atom();
    if (word) {
      std::string upper = *word;
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      if (upper == "HEADER.FIELDS" || upper == "HEADER.FIELDS.NOT") {
        if (!ParseFieldList(parser, item.Fields)) return false;
      } else if (upper != "HEADER" && upper != "TEXT" && !(numbered && upper == "MIME")) {
        return false;
      }
      section += upper;
    } else if (numbered) {
      return false;
    }
  }
  if (!parser.Take(']')) return false;
  item.Section = section;
  if (parser.Take('<')) {
    std::optional<uint64_t> origin = parser.Number64();
    if (!origin || !parser.Take('.')) return false;
    std::optional<uint64_t> length = parser.Number64();
    if (!length || *length == 0 || !parser.Take('>')) return false;
    item.Partial = std::make_pair(*origin, *length);
  }
  return true;
}

bool ParseItem(TImapParser& parser, std::vector<TFetchItem>& items) {
  std::optional<std::string> word = parser.Name();
  if (!word) return false;
  std::string name = *word;
  std::transform(name.begin(), name.end(), name.begin(), ::toupper);
  // "BODY[" and "BODY.PEEK[": the atom stops at '['.
  if (name == "BODY" || name == "BODY.PEEK") {
    TFetchItem item;
    item.Kind = TKind::kSection;
    item.Peek = name == "BODY.PEEK";
    if (!ParseSection(parser, item)) return false;
    items.push_back(std::move(item));
    return true;
  }
  if (name == "FLAGS") items.push_back(Simple(TKind::kFlags));
  else if (name == "INTERNALDATE") items.push_back(Simple(TKind::kInternalDate));
  else if (name == "RFC822.SIZE") items.push_back(Simple(TKind::kSize));
  else if (name == "UID") items.push_back(Simple(TKind::kUid));
  else if (name == "MODSEQ") items.push_back(Simple(TKind::kModSeq));
  else if (name == "RFC822") items.push_back(Whole("", "RFC822", false));
  else if (name == "RFC822.HEADER") items.push_back(Whole("HEADER", "RFC822.HEADER", true));
  else if (name == "RFC822.TEXT") items.push_back(Whole("TEXT", "RFC822.TEXT", false));
  else return false;
  return true;
}

// The bytes of a section of the message's plain text (top level only).
std::string SectionText(const TFetchItem& item, std::string_view text) {
  const size_t header = HeaderLength(text);
  const std::string& s = item.Section;
  if (s.empty()) return std::string(text);
  if (s == "HEADER") return std::string(text.substr(0, header));
  if (s == "TEXT") return std::string(text.substr(header));
  if (s == "HEADER.FIELDS") return HeaderFields(text.substr(0, header), item.Fields, false);
  if (s == "HEADER.FIELDS.NOT") return HeaderFields(text.substr(0, header), item.Fields, true);
  // A message read without a MIME parser is one part: its text is part 1.
  if (s == "1") return std::string(text.substr(header));
  return {};
}

std::string SectionName(const TFetchItem& item) {
  if (!item.Name.empty()) return item.Name;
  std::string name = "BODY[" + item.Section;
  if (!item.Fields.empty()) {
    name += " (";
    for (size_t i = 0; i < item.Fields.size(); ++i) name += (i ? " " : "") + item.Fields[i];
    name += ")";
  }
  name += "]";
  if (item.Partial) name += "<" + std::to_string(item.Partial->first) + ">";
  return name;
}

}  // namespace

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
    TImapParser probe(parser.Rest());
    word = probe.Name();
  }
  if (word && (SameWord(*word, "ALL") || SameWord(*word, "FAST") || SameWord(*word, "FULL"))) {
    parser.Name();
    items.push_back(Simple(TKind::kFlags));
    items.push_back(Simple(TKind::kInternalDate));
    items.push_back(Simple(TKind::kSize));
    return true;
  }
  return ParseItem(parser, items);
}

bool NeedsText(const std::vector<TFetchItem>& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const TFetchItem& i) { return i.Kind == TKind::kSection; });
}

bool SetsSeen(const std::vector<TFetchItem>& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const TFetchItem& i) { return i.Kind == TKind::kSection && !i.Peek; });
}

std::string LiteralText(std::string_view bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + std::string(bytes);
}

std::string FetchData(const std::vector<TFetchItem>& items, const TFolderMessage& message,
                      std::string_view text) {
  std::string out;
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
      case TKind::kSection: {
        std::string bytes = SectionText(item, text);
        if (item.Partial) {
          const uint64_t origin = item.Partial->first;
          bytes =
              origin >= bytes.size() ? std::string() : bytes.substr(origin, item.Partial->second);
        }
        out += SectionName(item) + " " + LiteralText(bytes);
        break;
      }
    }
  }
  return out;
}

}  // namespace pelmar
