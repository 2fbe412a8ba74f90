/*
 * Checks MD5 and the digests built on it against the published examples of their RFCs. Md5Hex
 * hashes a text in one call, TMd5 takes it in pieces, and HmacMd5 and ApopDigest add a secret. Raw
 * digests pass through DigestHex so that they compare as lower-case hex.
 */
#include "foundation/md5.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(Md5, Rfc1321TestSuite) {
  struct {
    const char* text;
    const char* hex;
  } suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The 62-byte text fits one 64-byte block, but the marker byte and the 8-byte length bring it to
  // 71, so padding spills into a second block.
  for (const auto& v : suite) EXPECT_EQ(Md5Hex(v.text), v.hex) << v.text;
}

// Block boundaries: 55, 56 and 64 bytes need one or two padding blocks; the
// incremental digest must not depend on how the input is cut.
TEST(Md5, IncrementalUpdatesMatchOneShot) {
  for (size_t length : {55u, 56u, 63u, 64u, 65u, 200u}) {
    std::string data(length, 'x');
    // Neighbouring bytes differ, so pieces joined in the wrong order would change the digest.
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>('a' + i % 26);
    TMd5 md5;
    // substr clips the last piece: 64 bytes go in as nine pieces of 7 and one of 1.
    for (size_t i = 0; i < length; i += 7) md5.Update(std::string_view(data).substr(i, 7));
    EXPECT_EQ(DigestHex(md5.Final()), Md5Hex(data)) << length;
  }
}

TEST(Md5, ApopDigestOfRfc1939Example) {
  // The server's greeting stamp comes first, angle brackets included, then the shared secret.
  EXPECT_EQ(ApopDigest("<1896.697170952@dbc.mtview.ca.us>", "tanstaaf"),
            "c4c9334bac560ecc979e58001b3e22fb");
}

TEST(HmacMd5, Rfc2104AndRfc2202Vectors) {
  struct {
    std::string key;
    std::string text;
    const char* hex;
  } vectors[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      // Keys longer than a block are hashed first.
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  // The text is the first argument and the key the second, the reverse of the table's order.
  for (const auto& v : vectors) EXPECT_EQ(DigestHex(HmacMd5(v.text, v.key)), v.hex) << v.text;
}

// The CRAM-MD5 example of RFC 2195.
TEST(HmacMd5, CramMd5Example) {
  EXPECT_EQ(DigestHex(HmacMd5("<1896.697170952@postoffice.reston.mci.net>", "tanstaaftanstaaf")),
            "b913a602c7eda7a495b4e6e7334d3890");
}

}  // namespace
}  // namespace pelmar
