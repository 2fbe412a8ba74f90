// MD5 as RFC 1321 describes it, and HMAC-MD5 on top of it.
#include "foundation/md5.h"

#include <cstring>

namespace pelmar {

namespace {

// One constant per step, picked by Transform with the step number 0 to 63, so order matters as
// much as value.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Four rows of 16, one per round. Every amount lies between 4 and 23, which RotateLeft relies on.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// `n` must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

TMd5::TMd5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, buffer_{} {}

void TMd5::Transform(const uint8_t block[64]) {
  uint32_t m[16];
  // Words are put together low byte first whatever the processor's byte order, and the block needs
  // no alignment: bytes 01 02 03 04 give 0x04030201.
  for (int i = 0; i < 16; ++i)
    m[i] = static_cast<uint32_t>(block[i * 4]) | static_cast<uint32_t>(block[i * 4 + 1]) << 8 |
           static_cast<uint32_t>(block[i * 4 + 2]) << 16 |
           static_cast<uint32_t>(block[i * 4 + 3]) << 24;
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each round reads all 16 words once in an order of its own: here steps 16, 17, 18 take
      // words 1, 6, 11.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The old `d` is kept because the next two lines overwrite it; `a` must stay untouched until
    // the sum below has used it.
    uint32_t next = d;
    d = c;
    c = b;
    b = b + RotateLeft(a + f + kSine[i] + m[g], kShift[i]);
    a = next;
  }
  // The block's result is added to the state it started from, so each digest depends on all blocks
  // before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void TMd5::Update(const void* data, size_t length) {
  // Leaves before memcpy, so an empty text with a null pointer is fine.
  if (length == 0) return;
  const auto* in = static_cast<const uint8_t*>(data);
  // The fill of `buffer_` isn't stored but follows from the bit count, so it must be taken before
  // `bits_` grows.
  size_t used = static_cast<size_t>((bits_ / 8) % 64);
  bits_ += static_cast<uint64_t>(length) * 8;
  if (used > 0) {
    size_t take = 64 - used < length ? 64 - used : length;
    std::memcpy(buffer_ + used, in, take);
    in += take;
    length -= take;
    // The block is still not full, so all input was taken. With 60 bytes waiting and 10 new ones,
    // 4 complete the block and 6 go on below.
    if (used + take < 64) return;
    Transform(buffer_);
  }
  // Whole blocks are hashed straight from the caller's memory. The buffer is empty by now, so the
  // rest, under 64 bytes, starts at its front.
  for (; length >= 64; in += 64, length -= 64) Transform(in);
  if (length > 0) std::memcpy(buffer_, in, length);
}

TMd5Digest TMd5::Final() {
  // Saved first, because the padding passes through Update and would be counted as text.
  uint64_t bits = bits_;
  uint8_t pad[72] = {0x80};
  size_t used = static_cast<size_t>((bits / 8) % 64);
  // Pads to 56 bytes modulo 64, leaving room for the length: 10 bytes used take 46, 60 used take
  // 60. The most is 64 (56 used), within `pad`.
  Update(pad, used < 56 ? 56 - used : 120 - used);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
  // These 8 bytes fill the last block exactly, so Update transforms it and `state_` is complete.
  Update(length, 8);
  TMd5Digest digest;
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(state_[i / 4] >> (8 * (i % 4)));
  return digest;
}

TMd5Digest Md5(std::string_view data) {
  TMd5 md5;
  md5.Update(data);
  return md5.Final();
}

std::string DigestHex(const TMd5Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string Md5Hex(std::string_view text) { return DigestHex(Md5(text)); }

std::string ApopDigest(std::string_view timestamp, std::string_view password) {
  TMd5 md5;
  md5.Update(timestamp);
  md5.Update(password);
  return DigestHex(md5.Final());
}

TMd5Digest HmacMd5(const void* text, size_t textLength, const void* key, size_t keyLength) {
  // Zero-filled, so a short key or a 16-byte hashed one is padded to the block size. A key of
  // exactly 64 bytes is used as it is.
  uint8_t block[64] = {};
  if (keyLength > 64) {
    TMd5Digest hashed = Md5(std::string_view(static_cast<const char*>(key), keyLength));
    std::memcpy(block, hashed.data(), hashed.size());
  } else if (keyLength > 0) {
    std::memcpy(block, key, keyLength);
  }
  uint8_t inner[64], outer[64];
  for (int i = 0; i < 64; ++i) {
    inner[i] = block[i] ^ 0x36;
    outer[i] = block[i] ^ 0x5c;
  }
  TMd5 in;
  in.Update(inner, 64);
  in.Update(text, textLength);
  TMd5Digest innerDigest = in.Final();
  TMd5 out;
  out.Update(outer, 64);
  out.Update(innerDigest.data(), innerDigest.size());
  return out.Final();
}

TMd5Digest HmacMd5(std::string_view text, std::string_view key) {
  return HmacMd5(text.data(), text.size(), key.data(), key.size());
}

}  // namespace pelmar
