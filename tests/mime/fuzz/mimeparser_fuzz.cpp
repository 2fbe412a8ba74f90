// libFuzzer target for the MIME parser: any input is parsed, and every
// part's ranges must lie inside the message and inside its parent's body;
// ENVELOPE and BODYSTRUCTURE must be balanced lists; every section of every
// part, its decoded text, its header text and a search over it must come
// out without reading outside the message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mime/bodytext.h"
#include "mime/encodedword.h"
#include "mime/imapbody.h"
#include "mime/imapsection.h"
#include "mime/mimeparser.h"
#include "mime/textsearch.h"

namespace {

using pelmar::TMimePart;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Parentheses balance outside quoted strings and literals.
void CheckList(std::string_view text) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      Check(i < text.size());
    } else if (c == '{') {
      size_t close = text.find("}\r\n", i);
      Check(close != std::string_view::npos);
      size_t n = std::stoul(std::string(text.substr(i + 1, close - i - 1)));
      i = close + 2 + n;
      Check(i < text.size());
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      Check(--depth >= 0);
    }
  }
  Check(depth == 0);
}

struct TVisit {
  std::string_view m;
  const TMimePart& root;
  const pelmar::TTextMatcher& matcher;
};

void CheckSection(const TVisit& v, const std::string& section, size_t offset, size_t length) {
  std::string out;
  Check(pelmar::ImapSection(v.m, v.root, section, out));
  Check(out == v.m.substr(offset, length));
}

// `part` lies in [begin, end); `number` is its part number ("" for a
// message's root), `base` the prefix of its parts' numbers.
void Visit(const TVisit& v, const TMimePart& part, size_t begin, size_t end,
           const std::string& number, const std::string& base) {
  // The body of a message that is no multipart is its part 1.
  const std::string self = number.empty() && !part.IsMultipart() ? base + "1" : number;
  Check(part.headerOffset == begin && part.headerOffset + part.headerLength == part.bodyOffset);
  Check(part.bodyOffset + part.bodyLength <= end && end <= v.m.size());
  for (const pelmar::TMimeField& f : part.fields) {
    Check(f.offset >= part.headerOffset && f.offset + f.length <= part.bodyOffset);
    pelmar::DecodeHeaderText(f.value);
  }
  v.matcher.Matches(pelmar::DecodedBodyText(v.m, part));
  std::string out;
  if (!self.empty()) {
    CheckSection(v, self, part.bodyOffset, part.bodyLength);
    CheckSection(v, self + ".MIME", part.headerOffset, part.headerLength);
    pelmar::ImapBinarySection(v.m, v.root, self, out);
  }
  size_t bodyEnd = part.bodyOffset + part.bodyLength;
  if (part.IsMessage()) {
    const TMimePart& carried = part.children.front();
    Check(part.children.size() == 1 && carried.headerOffset == part.bodyOffset);
    CheckSection(v, self + ".HEADER", carried.headerOffset, carried.headerLength);
    CheckSection(v, self + ".TEXT", carried.bodyOffset, carried.bodyLength);
    Visit(v, carried, carried.headerOffset, bodyEnd, "", self + ".");
    return;
  }
  if (!part.IsMultipart()) {
    Check(part.children.empty());
    return;
  }
  Check(!part.children.empty());
  size_t previous = part.bodyOffset;
  for (size_t i = 0; i < part.children.size(); ++i) {
    const TMimePart& child = part.children[i];
    Check(child.headerOffset >= previous);
    previous = child.bodyOffset + child.bodyLength;
    std::string number = base + std::to_string(i + 1);
    Visit(v, child, child.headerOffset, bodyEnd, number, number + ".");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the end is caught.
  std::vector<char> bytes(data, data + size);
  std::string_view m(bytes.data(), bytes.size());
  TMimePart root = pelmar::ParseMessage(m);
  CheckList(pelmar::ImapEnvelope(root));
  CheckList(pelmar::ImapBodyStructure(root, false));
  CheckList(pelmar::ImapBodyStructure(root, true));
  pelmar::TTextMatcher matcher("\xE4\xBC\x9A\xE8\xAD\xB0 Sub");
  pelmar::TextContains(m, root, matcher);
  std::string out;
  Check(pelmar::ImapSection(m, root, "", out) && out == m);
  Check(pelmar::ImapSection(m, root, "HEADER.FIELDS (From Subject)", out));
  Check(pelmar::ImapSection(m, root, "TEXT", out));
  Visit(TVisit{m, root, matcher}, root, 0, m.size(), "", "");
  return 0;
}
