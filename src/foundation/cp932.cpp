// CP932 <-> UTF-8 through glibc iconv.
#include "foundation/cp932.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pelmar {

namespace {

// Converts the whole text or nothing; iconv's state lives only for the call
// so that the function is safe from every thread.
std::optional<std::string> Convert(const char* to, const char* from, std::string_view in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.resize(in.size() * 2 + 16);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  size_t done = 0;
  bool ok = true;
  while (true) {
    char* dst = out.data() + done;
    size_t dstLeft = out.size() - done;
    size_t r = srcLeft ? iconv(cd, &src, &srcLeft, &dst, &dstLeft)
                       : iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    done = out.size() - dstLeft;
    if (r != static_cast<size_t>(-1)) {
      if (srcLeft == 0) break;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    ok = false;  // EILSEQ or EINVAL: a byte sequence with no counterpart
    break;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(done);
  return out;
}

}  // namespace

std::optional<std::string> Utf8ToCp932(std::string_view utf8) {
  return Convert("CP932", "UTF-8", utf8);
}

std::optional<std::string> Cp932ToUtf8(std::string_view cp932) {
  return Convert("UTF-8", "CP932", cp932);
}

// Character by character only when the whole text does not convert: a
// character is one byte, or two when the first is a lead byte.
std::string Cp932ToUtf8Shown(std::string_view cp932) {
  if (auto whole = Cp932ToUtf8(cp932)) return *whole;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < cp932.size();) {
    const auto byte = static_cast<unsigned char>(cp932[i]);
    const bool lead = (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    const size_t length = lead && i + 1 < cp932.size() ? 2 : 1;
    if (auto character = Cp932ToUtf8(cp932.substr(i, length))) {
      out += *character;
      i += length;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
      ++i;
    }
  }
  return out;
}

TSjisText::TSjisText(const char* utf8) {
  auto converted = Utf8ToCp932(utf8);
  if (!converted) {
    std::fprintf(stderr, "pelmar: can't convert the built-in text \"%s\" to CP932\n", utf8);
    std::abort();
  }
  text_ = std::move(*converted);
}

}  // namespace pelmar
