// Folder names in modified UTF-7 and UTF-8: see imapnames.h.
#include "imapd/imapnames.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace pelmar {

namespace {

// Converts folder names between their wire form and UTF-8, and checks whether a name can be used.
// DecodeName copies plain characters and hands the base64 between '&' and '-' to DecodeShift,
// which rebuilds UTF-16 units, joins surrogate pairs and writes through AppendUtf8. EncodeName
// goes the other way: CodePoints splits the UTF-8, and runs outside printable ASCII gather as
// UTF-16 units until they are flushed as one shift. Both directions share this alphabet, where ','
// replaces the '/' of ordinary base64 because '/' separates folder levels.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int Sextet(char c) {
  // The search covers 64 characters, leaving out the terminating NUL, so a NUL in the input gives
  // -1 and not 64.
  const char* at = std::find(kAlphabet, kAlphabet + 64, c);
  return at == kAlphabet + 64 ? -1 : static_cast<int>(at - kAlphabet);
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 takes this branch: 0xC0 | 3 gives C3, then 0x80 | 0x29 gives A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code points of valid UTF-8, or false.
bool CodePoints(std::string_view text, std::vector<uint32_t>& out) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int extra = c < 0x80             ? 0
                : (c & 0xE0) == 0xC0 ? 1
                : (c & 0xF0) == 0xE0 ? 2
                : (c & 0xF8) == 0xF0 ? 3
                                     : -1;
    // The last continuation byte sits at i + extra, so that index must lie within the text before
    // the loop below reads it.
    if (extra < 0 || i + extra >= text.size()) return false;
    // The mask strips the length marker from the lead byte: 0x1F, 0x0F or 0x07 for one, two or
    // three continuation bytes.
    uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const unsigned char n = static_cast<unsigned char>(text[i + k]);
      if ((n & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (n & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    // kLeast refuses overlong forms: C0 AF would decode to 0x2F, which is below the 0x80 that two
    // bytes must reach. Surrogates are refused too, since they are not characters by themselves.
    if (cp < kLeast[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += extra + 1;
  }
  return true;
}

// On failure `out` may already hold part of the shift, so the caller has to discard it, as
// DecodeName does.
bool DecodeShift(std::string_view b64, std::string& out) {
  uint32_t bits = 0;
  int count = 0;
  std::vector<uint16_t> units;
  for (char c : b64) {
    int v = Sextet(c);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 16) {
      count -= 16;
      // Three sextets make 18 bits: the upper 16 become a unit and the lower 2 stay for the next
      // one.
      units.push_back(static_cast<uint16_t>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  // Left-over bits must be zero and fewer than a unit.
  if (units.empty() || bits != 0) return false;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The ++i consumes the low half,
      // so the loop doesn't meet it alone.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    // Printable ASCII is never shifted.
    if (cp >= 0x20 && cp < 0x7F) return false;
    AppendUtf8(out, cp);
  }
  return true;
}

}  // namespace

bool ValidUtf8(std::string_view text) {
  std::vector<uint32_t> cps;
  return CodePoints(text, cps);
}

std::optional<std::string> DecodeName(std::string_view wire, bool utf8) {
  if (utf8 || wire.find('&') == std::string_view::npos) {
    if (!ValidUtf8(wire)) return std::nullopt;
    return std::string(wire);
  }
  std::string out;
  for (size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] != '&') {
      // Once a name holds '&' it is read as modified UTF-7, where raw octets above ASCII have no
      // place.
      if (static_cast<unsigned char>(wire[i]) >= 0x80) return std::nullopt;
      out += wire[i];
      continue;
    }
    size_t end = wire.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    // "&-" is the escape for a plain '&'.
    if (end == i + 1) {
      out += '&';
    } else if (!DecodeShift(wire.substr(i + 1, end - i - 1), out)) {
      return std::nullopt;
    }
    i = end;
  }
  return out;
}

std::string EncodeName(std::string_view name, bool utf8) {
  if (utf8) return std::string(name);
  std::vector<uint32_t> cps;
  // Invalid UTF-8 can't be encoded and goes out unchanged, without an error.
  if (!CodePoints(name, cps)) return std::string(name);
  std::string out;
  std::vector<uint16_t> units;
  auto flush = [&] {
    if (units.empty()) return;
    out += '&';
    uint32_t bits = 0;
    int count = 0;
    for (uint16_t u : units) {
      bits = (bits << 16) | u;
      count += 16;
      while (count >= 6) {
        count -= 6;
        out += kAlphabet[(bits >> count) & 0x3F];
      }
      bits &= (1u << count) - 1;
    }
    // Pads the last sextet with zero bits. U+00E9 gives sextets 0 and 14, then the 4 bits 1001
    // shifted to 36: "&AOk-".
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3F];
    out += '-';
    units.clear();
  };
  for (uint32_t cp : cps) {
    if (cp >= 0x20 && cp < 0x7F) {
      // Pending units must be written before the ASCII character, or the order of the name would
      // change.
      flush();
      out += static_cast<char>(cp);
      if (cp == '&') out += '-';
    } else if (cp >= 0x10000) {
      units.push_back(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(cp));
    }
  }
  // A name that ends outside ASCII still has units waiting here.
  flush();
  return out;
}

std::optional<std::string> FolderNameProblem(std::string_view name) {
  if (name.empty()) return "Empty mailbox name";
  if (name.size() > kMaxFolderName) return "Mailbox name too long";
  if (!ValidUtf8(name)) return "Mailbox name is not valid UTF-8";
  int depth = 1;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return "Control characters in mailbox name";
    if (c == '*' || c == '%') return "Wildcards in mailbox name";
    if (c == '/') {
      // The end test comes before name[i + 1], which would otherwise read past the name.
      if (i == 0 || i + 1 == name.size() || name[i + 1] == '/')
        return "Empty level in mailbox name";
      // Depth starts at 1 for the first level, so 15 separators pass and the sixteenth is refused.
      if (++depth > kMaxFolderDepth) return "Mailbox name too deep";
    }
  }
  return std::nullopt;
}

std::string QuotedName(std::string_view wire) {
  std::string out = "\"";
  for (char c : wire) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace pelmar
