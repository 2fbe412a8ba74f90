// Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
//
//   Base64Encode(bytes): the encoded text; empty for empty input.
//   Base64DecodeBytes(text): three bytes per group of four characters, the
//     padding positions included as zero bytes. "=", a missing character at
//     the end and any character outside the alphabet count as 0, so every
//     input decodes to a definite result.
//   Base64Decode(text): the text form: the decoded bytes up to the first zero
//     byte (stored passwords, SMTP challenges).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmar {

std::string Base64Encode(const void* bytes, size_t length);
std::string Base64Encode(std::string_view bytes);
std::string Base64DecodeBytes(std::string_view text);
std::string Base64Decode(std::string_view text);

}  // namespace pelmar
