// Base64 encoding and decoding.
#include "foundation/base64.h"

#include <array>
#include <cstdint>

namespace pelmar {

namespace {

// Turns bytes into padded base64 text and back through two lookup tables, the second built from
// the first at compile time. Encoding works on three bytes at a time, decoding on four characters.
// Decoding reports no errors, and the text variant runs the byte variant first, then shortens its
// result.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> MakeValues() {
  std::array<uint8_t, 256> v{};
  for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return v;
}

constexpr std::array<uint8_t, 256> kValues = MakeValues();

}  // namespace

std::string Base64Encode(const void* bytes, size_t length) {
  const auto* in = static_cast<const uint8_t*>(bytes);
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    // A short last group keeps zeros in its low bits: the single byte 0x4D gives 0x4D0000, indices
    // 19 and 16, hence "TQ==".
    uint32_t group = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < length) group |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (i + 2 < length) group |= in[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < length ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < length ? kAlphabet[group & 63] : '=';
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(bytes.data(), bytes.size());
}

std::string Base64DecodeBytes(std::string_view text) {
  std::string out;
  out.reserve((text.size() + 3) / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint8_t v[4] = {0, 0, 0, 0};
    for (size_t k = 0; k < 4 && i + k < text.size(); ++k)
      v[k] = kValues[static_cast<uint8_t>(text[i + k])];
    out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
    out += static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2));
    out += static_cast<char>(((v[2] & 3) << 6) | v[3]);
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  std::string bytes = Base64DecodeBytes(text);
  size_t zero = bytes.find('\0');
  // This also drops the zero bytes that padding decodes to: "TQ==" yields 0x4D, 0, 0 and comes
  // back as one byte.
  if (zero != std::string::npos) bytes.resize(zero);
  return bytes;
}

}  // namespace pelmar
