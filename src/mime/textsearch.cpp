// Case-folded substring search over decoded mail text.
#include "mime/textsearch.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

#include "mime/bodytext.h"
#include "mime/encodedword.h"

namespace pelmar {

namespace {

// Japanese text read through the JIS tables and through Windows' has a few
// characters with two code points (the wave dash above all): both fold to
// Windows' one, so a search typed on either finds the other.
constexpr std::pair<uint32_t, uint32_t> kJapaneseTwins[] = {
    {0x301c, 0xff5e}, {0x2016, 0x2225}, {0x2212, 0xff0d},
    {0x00a2, 0xffe0}, {0x00a3, 0xffe1}, {0x00ac, 0xffe2},
};

// Works on single code points: a capital becomes its small letter, a JIS form its Windows twin,
// and anything else comes back unchanged, which tells FoldCase to copy the bytes as they are.
uint32_t Fold(uint32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  for (const auto& [jis, windows] : kJapaneseTwins) {
    if (c == jis) return windows;
  }
  if (c >= 0xc0 && c <= 0xde && c != 0xd7) return c + 32;
  if (c >= 0x100 && c <= 0x177) {
    bool oddPairs = c >= 0x139 && c <= 0x148;  // Latin Extended-A pairs start odd here
    // These have no partner next to them; by parity alone 0x138 would turn into 0x139, a different
    // letter.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149) return c;
    // Capitals are odd from 0x139 to 0x148 and even in the rest of this range: 0x100 becomes
    // 0x101, 0x139 becomes 0x13a.
    return (c % 2 == (oddPairs ? 1u : 0u)) ? c + 1 : c;
  }
  if (c == 0x178) return 0xff;
  if (c >= 0x179 && c <= 0x17e) return c % 2 == 1 ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3a9 && c != 0x3a2) return c + 32;
  if (c >= 0x410 && c <= 0x42f) return c + 32;
  if (c >= 0x400 && c <= 0x40f) return c + 80;
  if (c >= 0xff21 && c <= 0xff3a) return c + 32;  // full-width Latin
  return c;
}

// The length of the UTF-8 sequence at s[i] and its code point; 0 when the
// bytes there are no well-formed sequence.
size_t Decode(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80             ? 1
               : (b & 0xe0) == 0xc0 ? 2
               : (b & 0xf0) == 0xe0 ? 3
               : (b & 0xf8) == 0xf0 ? 4
                                    : 0;
  if (len == 0 || s.size() - i < len) return 0;
  // The lead byte gives its low bits and each following byte six more: e3 81 82 goes 0x3, 0xc1,
  // 0x3042.
  cp = len == 1 ? b : len == 2 ? b & 0x1fu : len == 3 ? b & 0x0fu : b & 0x07u;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  return len;
}

void Encode(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Multiparts and carried messages are only walked through. A leaf is decoded just when it is text,
// and the first match ends the search.
bool AnyTextPart(std::string_view message, const TMimePart& part, const TTextMatcher& m) {
  if (part.IsMultipart() || part.IsMessage()) {
    for (const TMimePart& child : part.children) {
      if (AnyTextPart(message, child, m)) return true;
    }
    return false;
  }
  return part.IsText() && m.Matches(DecodedBodyText(message, part));
}

}  // namespace

std::string FoldCase(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out += b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = Decode(utf8, i, cp);
    if (len == 0) {
      // A byte that starts no sequence is copied alone and the scan resumes at the next one, so
      // damaged input can't stall the loop and later letters still fold.
      out += utf8[i++];
      continue;
    }
    uint32_t folded = Fold(cp);
    if (folded == cp) {
      out.append(utf8.substr(i, len));
    } else {
      Encode(out, folded);
    }
    i += len;
  }
  return out;
}

TTextMatcher::TTextMatcher(std::string_view needle) : needle_(FoldCase(needle)) {}

bool TTextMatcher::Matches(std::string_view text) const {
  if (needle_.empty()) return true;
  if (text.size() < needle_.size()) return false;
  return MatchesFolded(FoldCase(text));
}

// The text must already have gone through FoldCase, as the needle has: the comparison is by bytes,
// so capitals left in it would not be found.
bool TTextMatcher::MatchesFolded(std::string_view folded) const {
  // Needed for empty text, where the search would return begin() == end() and so count as no
  // match.
  if (needle_.empty()) return true;
  auto it = std::search(folded.begin(), folded.end(),
                        std::boyer_moore_horspool_searcher(needle_.begin(), needle_.end()));
  return it != folded.end();
}

// Looks at the root's own header alone and tries the fields of that name until one matches. An
// empty needle still needs such a field to be there.
bool HeaderContains(const TMimePart& root, std::string_view name, const TTextMatcher& m) {
  for (const TMimeField& f : root.fields) {
    if (NameIs(f.name, name) && m.Matches(DecodeHeaderText(f.value))) return true;
  }
  return false;
}

// The message must be the text that root was parsed from, since the tree holds offsets into it.
bool BodyContains(std::string_view message, const TMimePart& root, const TTextMatcher& m) {
  return AnyTextPart(message, root, m);
}

// Name and value are tried separately, so a needle can't match across the colon between them.
bool TextContains(std::string_view message, const TMimePart& root, const TTextMatcher& m) {
  for (const TMimeField& f : root.fields) {
    if (m.Matches(f.name) || m.Matches(DecodeHeaderText(f.value))) return true;
  }
  return BodyContains(message, root, m);
}

}  // namespace pelmar
