// Parameters of MIME header values.
#include "mime/mimeparams.h"

#include <algorithm>
#include <map>

#include "mime/ascii.h"
#include "mime/charset.h"
#include "mime/encodedword.h"
#include "mime/headerfield.h"
#include "mime/tokens.h"

namespace pelmar {

namespace {

// Continuations beyond this are dropped: no real value has so many.
constexpr int kMaxSection = 999;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Undoes "%XX" byte by byte. A "%" without two hex digits after it is kept as it stands, so "100%"
// and "%zz" come out unchanged.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = s[i] == '%' && i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? HexValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct TRawParam {
  std::string name;  // as written, "*" marks included
  std::string value;
};

// The leading value: its characters outside blanks and comments, up to ";".
size_t ReadLeading(std::string_view text, std::string& out) {
  size_t pos = 0;
  while (pos < text.size() && text[pos] != ';') {
    // Blanks and comments are dropped wherever they stand, so "text / plain (x); a=b" gives
    // "text/plain" and leaves pos at the ";".
    size_t next = SkipBlanksAndComments(text, pos);
    if (next != pos) {
      pos = next;
      continue;
    }
    out += text[pos++];
  }
  return pos;
}

// pos must be at a ";" or at the end of the text, as ReadLeading leaves it: each round steps over
// one ";" and stops at the next.
std::vector<TRawParam> ReadRawParams(std::string_view text, size_t pos) {
  std::vector<TRawParam> raw;
  while (pos < text.size() && raw.size() < kMaxParams * 4) {
    ++pos;  // the ";"
    pos = SkipBlanksAndComments(text, pos);
    size_t nameEnd = pos;
    while (nameEnd < text.size() && text[nameEnd] != '=' && text[nameEnd] != ';') ++nameEnd;
    std::string_view name = Trim(text.substr(pos, nameEnd - pos));
    pos = nameEnd;
    // A piece without "=" is no parameter and is skipped, like the middle one in "a=1; foo; b=2".
    if (pos >= text.size() || text[pos] == ';') continue;
    pos = SkipBlanksAndComments(text, pos + 1);
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      value = ReadQuoted(text, pos);
      while (pos < text.size() && text[pos] != ';') ++pos;  // what follows the quote
    } else {
      size_t end = text.find(';', pos);
      if (end == std::string_view::npos) end = text.size();
      value = std::string(Trim(text.substr(pos, end - pos)));
      pos = end;
    }
    if (!name.empty()) raw.push_back({std::string(name), std::move(value)});
  }
  return raw;
}

// "name", "name*", "name*3" or "name*3*": the base name, the section (-1
// for none) and whether the value is charset-encoded.
struct TParamName {
  std::string base;
  int section = -1;
  bool encoded = false;
};

TParamName SplitName(std::string_view name) {
  TParamName n;
  size_t star = name.find('*');
  n.base = std::string(name.substr(0, star));
  if (star == std::string_view::npos) return n;
  std::string_view rest = name.substr(star + 1);
  if (!rest.empty() && rest.back() == '*') {
    n.encoded = true;
    rest.remove_suffix(1);
  }
  if (rest.empty()) {
    n.encoded = true;  // "name*": one encoded value
    return n;
  }
  int section = 0;
  for (char c : rest) {
    // Not a section number after all: the whole name, "*" included, becomes the base. Testing the
    // size before multiplying keeps the int from overflowing on a long run of digits.
    if (c < '0' || c > '9' || section > kMaxSection) return TParamName{std::string(name)};
    section = section * 10 + (c - '0');
  }
  n.section = section;
  return n;
}

struct TSection {
  std::string value;
  bool encoded;
};

struct TGroup {
  std::string name;  // base name as first written
  std::string plain;
  bool hasPlain = false;
  std::map<int, TSection> sections;  // -1: a single "name*" value
};

TMimeParam Join(const TGroup& g) {
  TMimeParam p;
  p.name = g.name;
  // The map is ordered by section number, so its first key tells which form is there: -1, 0, or a
  // later section whose beginning is lost. 1 stands for no sections.
  int start = g.sections.empty() ? 1 : g.sections.begin()->first;
  if (start > 0) {
    p.value = g.plain;  // no sections, or none that begins the value
    return p;
  }
  // Sections count from 0 (or the lone "name*") without a gap.
  int expect = start;
  bool first = true;
  for (const auto& [index, section] : g.sections) {
    // With sections 0, 1 and 3 the value ends after 1, since what is behind a gap can't be joined.
    if (index != expect) break;
    expect = index == -1 ? 0 : index + 1;
    std::string_view v = section.value;
    // Only the first section can carry charset'language'; in later ones a quote mark is data.
    // Without both marks the value is still percent-decoded but not marked extended.
    if (first && section.encoded) {
      size_t q1 = v.find('\'');
      size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
      if (q2 != std::string_view::npos) {
        p.extended = true;
        p.charset = std::string(v.substr(0, q1));
        p.language = std::string(v.substr(q1 + 1, q2 - q1 - 1));
        v.remove_prefix(q2 + 1);
      }
    }
    first = false;
    p.value += section.encoded ? PercentDecode(v) : std::string(v);
    if (index == -1) break;
  }
  return p;
}

}  // namespace

TParamValue ParseParamValue(std::string_view value) {
  TParamValue out;
  size_t pos = ReadLeading(value, out.value);
  std::vector<TGroup> groups;
  for (TRawParam& raw : ReadRawParams(value, pos)) {
    TParamName n = SplitName(raw.name);
    std::string key = LowerAscii(n.base);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const TGroup& g) { return LowerAscii(g.name) == key; });
    if (it == groups.end()) {
      // Only new names are refused at the limit; sections of parameters already known are still
      // collected.
      if (groups.size() >= kMaxParams) continue;
      groups.emplace_back().name = n.base;
      it = groups.end() - 1;
    }
    // The second test catches names such as "a*b", which SplitName gave back whole as a plain
    // name.
    if (raw.name.find('*') == std::string::npos || n.base == raw.name) {
      if (!it->hasPlain) it->plain = std::move(raw.value);
      it->hasPlain = true;
    } else {
      // emplace leaves an existing section alone, so of a repeated number the first counts.
      it->sections.emplace(n.section, TSection{std::move(raw.value), n.encoded});
    }
  }
  for (const TGroup& g : groups) out.params.push_back(Join(g));
  return out;
}

std::string ParamText(const TMimeParam& param) {
  // The sections were joined before this conversion, so a character whose bytes are split over two
  // of them is still read whole.
  if (param.extended) return ToUtf8Lossy(param.value, param.charset);
  return DecodeHeaderText(param.value);
}

const TMimeParam* FindParam(const std::vector<TMimeParam>& params, std::string_view name) {
  for (const TMimeParam& p : params) {
    if (NameIs(p.name, name)) return &p;
  }
  return nullptr;
}

}  // namespace pelmar
