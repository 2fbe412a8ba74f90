// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104) digests.
//
//   TMd5: incremental digest (Update, then Final once).
//   Md5 / Md5Hex(text): the digest of the bytes; Md5Hex as 32 lower-case
//     hexadecimal digits.
//   ApopDigest(timestamp, password): Md5Hex of the two joined (POP3 APOP).
//   HmacMd5(text, key): the 16-byte HMAC; keys over 64 bytes are hashed first.
// None of them fails or keeps state between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmar {

using TMd5Digest = std::array<uint8_t, 16>;

class TMd5 {
 public:
  TMd5();
  void Update(const void* data, size_t length);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  TMd5Digest Final();

 private:
  void Transform(const uint8_t block[64]);

  uint32_t state_[4];
  uint64_t bits_ = 0;
  uint8_t buffer_[64];
};

TMd5Digest Md5(std::string_view data);
std::string DigestHex(const TMd5Digest& digest);
std::string Md5Hex(std::string_view text);
std::string ApopDigest(std::string_view timestamp, std::string_view password);
TMd5Digest HmacMd5(const void* text, size_t textLength, const void* key, size_t keyLength);
TMd5Digest HmacMd5(std::string_view text, std::string_view key);

}  // namespace pelmar
