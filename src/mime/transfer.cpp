// Transfer decoding of MIME bodies and encoded words.
#include "mime/transfer.h"

#include <array>
#include <cstdint>

#include "mime/ascii.h"
#include "mime/headerfield.h"

namespace pelmar {

namespace {

// Base64 values stop at 63, so this mark can't be taken for one.
constexpr uint8_t kNone = 0xff;

constexpr std::array<uint8_t, 256> MakeBase64Values() {
  std::array<uint8_t, 256> v{};
  for (auto& x : v) x = kNone;
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return v;
}

constexpr std::array<uint8_t, 256> kBase64 = MakeBase64Values();

// "=XX" at text[i], or -1.
int EscapedByte(std::string_view text, size_t i) {
  // Both digits must lie inside the text: "=4" is refused here, while "=3D" goes on and gives 3 *
  // 16 + 13 = 61.
  if (i + 2 >= text.size()) return -1;
  int hi = HexValue(text[i + 1]);
  int lo = HexValue(text[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

TTransferEncoding ParseTransferEncoding(std::string_view value) {
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && (IsBlank(value.back()) || value.back() == '\r' || value.back() == '\n'))
    value.remove_suffix(1);
  // A comment after the name, as in "7bit (plain text)".
  size_t end = value.find_first_of(" \t(");
  if (end != std::string_view::npos) value = value.substr(0, end);
  // The value is also empty here when it held only a comment, since the cut at "(" leaves nothing.
  if (value.empty() || NameIs(value, "7bit")) return TTransferEncoding::kSevenBit;
  if (NameIs(value, "8bit")) return TTransferEncoding::kEightBit;
  if (NameIs(value, "binary")) return TTransferEncoding::kBinary;
  if (NameIs(value, "base64")) return TTransferEncoding::kBase64;
  if (NameIs(value, "quoted-printable")) return TTransferEncoding::kQuotedPrintable;
  return TTransferEncoding::kUnknown;
}

std::string DecodeBase64(std::string_view text) {
  std::string out;
  // Enough for any input, as four characters give at most three bytes: 10 characters reserve 9
  // bytes and yield at most 7.
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t bits = 0;
  int count = 0;
  // A group cut short (by padding or the end) yields the bytes it holds whole.
  auto flush = [&] {
    // Two characters hold 12 bits, one byte and 4 spare bits: "TQ" is 19 and 16, so 1232 >> 4 =
    // 77, "M". A single character holds only 6 bits and yields nothing.
    if (count == 2) out += static_cast<char>(bits >> 4);
    if (count == 3) {
      out += static_cast<char>(bits >> 10);
      out += static_cast<char>((bits >> 2) & 0xff);
    }
    bits = 0;
    count = 0;
  };
  for (char c : text) {
    if (c == '=') {
      // Encoders that join encoded pieces go on after the padding.
      flush();
      continue;
    }
    uint8_t v = kBase64[static_cast<uint8_t>(c)];
    // A skipped character doesn't end the group, so a group split by a line break is still joined.
    if (v == kNone) continue;
    bits = (bits << 6) | v;
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>((bits >> 8) & 0xff);
      out += static_cast<char>(bits & 0xff);
      bits = 0;
      count = 0;
    }
  }
  flush();
  return out;
}

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t lf = text.find('\n', lineStart);
    size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    // Lines may end in CRLF or a bare LF; both are written as CRLF below.
    if (end > lineStart && text[end - 1] == '\r') --end;
    std::string_view line = text.substr(lineStart, end - lineStart);
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    // Tested after the blanks are removed, so a "=" followed by blanks at the end of a line is
    // still a soft break.
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    for (size_t i = 0; i < line.size(); ++i) {
      int byte = line[i] == '=' ? EscapedByte(line, i) : -1;
      if (byte >= 0) {
        out += static_cast<char>(byte);
        i += 2;
      } else {
        // Only the "=" itself is used up, and the characters after it are looked at afresh: "==41"
        // gives "=A".
        out += line[i];
      }
    }
    // A last line without a line feed gets no line break added.
    if (!soft && lf != std::string_view::npos) out += "\r\n";
    lineStart = next;
  }
  return out;
}

std::string DecodeQEncoding(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The escape is decoded before "_" is considered, so "=5F" gives a real underscore and not a
    // blank.
    int byte = text[i] == '=' ? EscapedByte(text, i) : -1;
    if (byte >= 0) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += text[i] == '_' ? ' ' : text[i];
    }
  }
  return out;
}

std::optional<std::string> TransferDecode(std::string_view body, TTransferEncoding encoding) {
  switch (encoding) {
    case TTransferEncoding::kBase64:
      return DecodeBase64(body);
    case TTransferEncoding::kQuotedPrintable:
      return DecodeQuotedPrintable(body);
    case TTransferEncoding::kUnknown:
      // No value, rather than an empty string, lets the caller tell an unknown encoding from an
      // empty body.
      return std::nullopt;
    default:
      return std::string(body);
  }
}

}  // namespace pelmar
