// RFC 2047 decoding of header text.
#include "mime/encodedword.h"

#include "mime/ascii.h"
#include "mime/charset.h"
#include "mime/headerfield.h"
#include "mime/transfer.h"

namespace pelmar {

namespace {

constexpr size_t kMaxCharsetName = 64;

struct TWord {
  size_t begin = 0;  // "=?"
  size_t end = 0;    // after "?="
  std::string charset;
  std::string bytes;  // decoded, in `charset`
};

bool AllBlank(std::string_view s) {
  for (char c : s) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

bool Has8Bit(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Finds encoded words left to right. The end marker "?=" is looked for
// forwards only, so a text full of "=?" is read in linear time.
class TWordReader {
 public:
  explicit TWordReader(std::string_view text) : text_(text) {}

  // The next encoded word from `pos`; false when there is none.
  bool Next(size_t pos, TWord& word) {
    while ((pos = text_.find("=?", pos)) != std::string_view::npos) {
      if (Read(pos, word)) return true;
      pos += 2;
    }
    return false;
  }

 private:
  bool Read(size_t begin, TWord& word) {
    size_t q1 = text_.find('?', begin + 2);
    if (q1 == std::string_view::npos || q1 - begin - 2 > kMaxCharsetName || q1 == begin + 2)
      return false;
    std::string_view charset = text_.substr(begin + 2, q1 - begin - 2);
    for (char c : charset) {
      if (IsSpace(c) || c == '=') return false;
    }
    if (q1 + 2 >= text_.size() || text_[q1 + 2] != '?') return false;
    char kind = text_[q1 + 1];
    if (kind != 'B' && kind != 'b' && kind != 'Q' && kind != 'q') return false;
    size_t textStart = q1 + 3;
    if (exhausted_) return false;
    if (!found_ || end_ < textStart) {
      end_ = text_.find("?=", textStart);
      found_ = end_ != std::string_view::npos;
      exhausted_ = !found_;
      if (exhausted_) return false;
    }
    std::string_view encoded = text_.substr(textStart, end_ - textStart);
    word.begin = begin;
    word.end = end_ + 2;
    size_t star = charset.find('*');  // RFC 2231 language: "utf-8*ja"
    word.charset = std::string(charset.substr(0, star));
    word.bytes = kind == 'B' || kind == 'b' ? DecodeBase64(encoded) : DecodeQEncoding(encoded);
    return true;
  }

  std::string_view text_;
  size_t end_ = 0;  // the last "?=" found
  bool found_ = false;
  bool exhausted_ = false;  // no "?=" after the last search's start
};

void AppendText(std::string& out, std::string_view text) {
  if (Has8Bit(text)) {
    out += ToUtf8Lossy(text, "");
  } else {
    out += text;
  }
}

}  // namespace

std::string DecodeHeaderText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  TWordReader reader(raw);
  size_t pos = 0;
  TWord word;
  std::string pendingCharset;  // words of one charset wait here to be joined
  std::string pending;
  auto flush = [&] {
    if (!pending.empty()) out += ToUtf8Lossy(pending, pendingCharset);
    pending.clear();
  };
  bool previousWasWord = false;
  while (reader.Next(pos, word)) {
    std::string_view gap = raw.substr(pos, word.begin - pos);
    bool joined = previousWasWord && AllBlank(gap);
    if (!joined || !NameIs(word.charset, pendingCharset)) {
      flush();
      if (!joined) AppendText(out, gap);
    }
    pendingCharset = word.charset;
    pending += word.bytes;
    pos = word.end;
    previousWasWord = true;
  }
  flush();
  AppendText(out, raw.substr(pos));
  return out;
}

}  // namespace pelmar
