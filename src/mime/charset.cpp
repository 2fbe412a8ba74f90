// Charset conversion to UTF-8: the names mail uses, mapped to iconv's tables.
#include "mime/charset.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "mime/ascii.h"

namespace pelmar {

namespace {

// Stands for the decoder of ISO-2022-JP below. It reads the text as Windows
// does (its NEC and IBM rows, half-width katakana), and refuses an escape it
// does not know, where iconv's table would pass the escape on as text.
constexpr const char* kJisToCp932 = "*JIS";

struct TCharsetRule {
  const char* names;                  // the lower-case names, separated by blanks
  std::array<const char*, 3> tables;  // tried in order
};

// Undeclared 8-bit text: in an office's mail it is UTF-8 or CP932; the
// last table takes every byte.
constexpr std::array<const char*, 3> kGuess = {"UTF-8", "CP932", "ISO-8859-1"};

constexpr TCharsetRule kRules[] = {
    {"utf-8 utf8", {"UTF-8"}},
    {"us-ascii ascii ansi_x3.4-1968 iso646-us us 646 unknown-8bit x-unknown default", kGuess},
    {"iso-8859-1 iso_8859-1 latin1 l1 cp819 ibm819 windows-1252 cp1252 x-cp1252",
     {"WINDOWS-1252", "ISO-8859-1"}},
    {"shift_jis shift-jis sjis x-sjis ms_kanji csshiftjis windows-31j cp932 x-ms-cp932 ms932",
     {"CP932", "SHIFT_JIS"}},
    {"euc-jp x-euc-jp eucjp euc_jp cseucpkdfmtjapanese x-euc", {"EUC-JP-MS", "EUC-JP"}},
    {"iso-2022-jp csiso2022jp iso-2022-jp-1 jis x-jis", {kJisToCp932}},
    {"iso-2022-jp-2 csiso2022jp2", {kJisToCp932, "ISO-2022-JP-2"}},
    {"gb2312 gb_2312-80 euc-cn x-gbk gbk cp936 gb18030 csgb2312", {"GB18030"}},
    {"ks_c_5601-1987 ks_c_5601 euc-kr korean csksc56011987 cp949", {"CP949"}},
    {"big5 x-x-big5 csbig5 big5-hkscs", {"BIG5-HKSCS", "BIG5"}},
    {"utf-7 unicode-1-1-utf-7 csunicode11utf7", {"UTF-7"}},
};

bool ListHas(std::string_view names, std::string_view name) {
  while (!names.empty()) {
    size_t blank = names.find(' ');
    if (names.substr(0, blank) == name) return true;
    if (blank == std::string_view::npos) break;
    names.remove_prefix(blank + 1);
  }
  return false;
}

// A name iconv may see: letters, digits and the punctuation of charset
// names only, so no "//" option or path reaches it.
bool SafeName(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ':' || c == '+';
    if (!ok) return false;
  }
  return true;
}

struct TTables {
  std::vector<std::string> names;
  bool asciiSafe = false;  // 7-bit text without ESC is itself in this charset
};

TTables TablesOf(std::string_view charset) {
  std::string name = LowerAscii(charset);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  size_t start = name.find_first_not_of(" \t");
  name.erase(0, start == std::string::npos ? name.size() : start);
  TTables t;
  if (name.empty()) {
    t.names.assign(kGuess.begin(), kGuess.end());
    t.asciiSafe = true;
    return t;
  }
  for (const TCharsetRule& rule : kRules) {
    if (!ListHas(rule.names, name)) continue;
    for (const char* table : rule.tables) {
      if (table) t.names.push_back(table);
    }
    t.asciiSafe = t.names.front() != std::string_view("UTF-7");
    return t;
  }
  if (!SafeName(name)) return t;
  std::string upper = name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  t.asciiSafe = upper.starts_with("ISO-8859") || upper.starts_with("ISO8859") ||
                upper.starts_with("WINDOWS-") || upper.starts_with("CP125") ||
                upper.starts_with("KOI8");
  t.names.push_back(upper);
  return t;
}

bool PlainAscii(std::string_view text) {
  for (char c : text) {
    // ESC, SO and SI shift the ISO-2022 charsets.
    if (static_cast<unsigned char>(c) >= 0x80 || c == 0x1b || c == 0x0e || c == 0x0f) return false;
  }
  return true;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One pass of iconv over the text. Lossy, a sequence that does not convert
// becomes U+FFFD and the byte after its first is tried next. UTF-8 keeps no
// shift state, so nothing is left to write once the input is taken.
std::optional<std::string> Convert(std::string_view in, const char* from, bool lossy) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(in.size() + in.size() / 2 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  size_t done = 0;
  bool ok = true;
  while (srcLeft > 0) {
    if (out.size() - done < 16) out.resize(out.size() * 2);
    char* dst = out.data() + done;
    size_t dstLeft = out.size() - done;
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    done = out.size() - dstLeft;
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (!lossy) {
      ok = false;
      break;
    }
    out.resize(done);
    out += kReplacement;
    done = out.size();
    if (errno == EINVAL) break;  // an incomplete sequence at the end
    ++src;
    --srcLeft;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(done);
  return out;
}

// ISO-2022-JP to CP932 by the arithmetic of the two codes, so that the rows
// Windows adds to JIS X 0208 (circled digits, IBM kanji) come through, as do
// half-width katakana (ESC ( I and SO/SI). A code set CP932 lacks becomes a
// byte that no CP932 text holds, for the conversion after to refuse.
std::string JisToCp932(std::string_view in) {
  enum class TMode { kAscii, kKanji, kKana, kOther };
  TMode mode = TMode::kAscii;
  bool shiftOut = false;
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == 0x1b) {
      std::string_view rest = in.substr(i + 1);
      if (rest.starts_with("(B") || rest.starts_with("(J") || rest.starts_with("(H")) {
        mode = TMode::kAscii;
        i += 2;
      } else if (rest.starts_with("$@") || rest.starts_with("$B")) {
        mode = TMode::kKanji;
        i += 2;
      } else if (rest.starts_with("&@\x1b$B")) {
        mode = TMode::kKanji;
        i += 5;
      } else if (rest.starts_with("(I")) {
        mode = TMode::kKana;
        i += 2;
      } else if (rest.starts_with("$(D") || rest.starts_with("$(O") || rest.starts_with("$(Q") ||
                 rest.starts_with("$(P")) {
        mode = TMode::kOther;
        i += 3;
      } else {
        out += '\xff';
      }
      continue;
    }
    if (c == 0x0e || c == 0x0f) {
      shiftOut = c == 0x0e;
      continue;
    }
    if (c < 0x21 || c >= 0x7f) {
      out += static_cast<char>(c);  // line ends and blanks in any mode; raw 8-bit as it is
      continue;
    }
    if (shiftOut || mode == TMode::kKana) {
      out += c <= 0x5f ? static_cast<char>(c + 0x80) : '\xff';
    } else if (mode == TMode::kAscii) {
      out += static_cast<char>(c);
    } else {
      unsigned char c2 = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
      if (c2 < 0x21 || c2 > 0x7e) {
        out += '\xff';
        continue;
      }
      ++i;
      if (mode == TMode::kOther) {
        out += '\xff';
        continue;
      }
      unsigned lead = ((c + 1) >> 1) + (c <= 0x5e ? 0x70 : 0xb0);
      unsigned trail = c2 + ((c & 1) ? (c2 < 0x60 ? 0x1f : 0x20) : 0x7e);
      out += static_cast<char>(lead);
      out += static_cast<char>(trail);
    }
  }
  return out;
}

std::optional<std::string> ConvertWith(std::string_view text, const std::string& table,
                                       bool lossy) {
  if (table == kJisToCp932) return Convert(JisToCp932(text), "CP932", lossy);
  if (table == "UTF-8") {
    if (IsUtf8(text)) return std::string(text);
    if (!lossy) return std::nullopt;
  }
  return Convert(text, table.c_str(), lossy);
}

}  // namespace

bool IsUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t min;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2, min = 0x80, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, min = 0x800, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> ToUtf8(std::string_view text, std::string_view charset) {
  TTables t = TablesOf(charset);
  if (t.names.empty()) return std::nullopt;
  if (t.asciiSafe && PlainAscii(text)) return std::string(text);
  for (const std::string& table : t.names) {
    if (auto out = ConvertWith(text, table, false)) return out;
  }
  return std::nullopt;
}

std::string ToUtf8Lossy(std::string_view text, std::string_view charset) {
  if (auto out = ToUtf8(text, charset)) return *out;
  TTables t = TablesOf(charset);
  if (!t.names.empty()) {
    // The last table of a rule is the most lenient one.
    if (auto out = ConvertWith(text, t.names.back(), true)) return *out;
  }
  for (const char* table : kGuess) {
    if (auto out = ConvertWith(text, table, false)) return *out;
  }
  return std::string();  // not reached: ISO-8859-1 takes every byte
}

}  // namespace pelmar
