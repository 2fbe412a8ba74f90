// Query messages: their bytes, the answers that belong to them, their ids.
#include "dns/dnsquery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "dns/dnspacket.h"
#include "net/address.h"

namespace pelmar {
namespace {

TAddress Addr(const char* text) { return TAddress::Parse(text).value(); }

TEST(QueryMessage, HeaderAndQuestion) {
  uint8_t q[kDnsQueryMax];
  // The name goes out in the letter case given, and the true argument sets RD, the 0x01 in the
  // third byte.
  const int n = BuildQuery(0x1234, true, "Mail.Example.", kTypeMx, kClassIn, q);
  // The question, then EDNS(0) offering 1232 bytes.
  const uint8_t expect[] = {0x12, 0x34, 0x01, 0x00, 0,   1,    0,    0,   0,   0,   0,   1, 4, 'M',
                            'a',  'i',  'l',  7,    'E', 'x',  'a',  'm', 'p', 'l', 'e', 0, 0, 15,
                            0,    1,    0,    0,    41,  0x04, 0xD0, 0,   0,   0,   0,   0, 0};
  // 12 header bytes, 14 for the name, 4 for type and class and 11 for the EDNS record make 41. A
  // wrong length stops the test before memcmp compares n bytes.
  ASSERT_EQ(n, int(sizeof expect));
  EXPECT_EQ(std::memcmp(q, expect, n), 0);
  EXPECT_EQ(BuildQuery(1, false, "a.", kTypeA, kClassIn, q), 12 + 3 + 4 + 11);
  EXPECT_EQ(q[2], 0);
  // Without EDNS(0): the question alone, ARCOUNT 0.
  EXPECT_EQ(BuildQuery(1, false, "a.", kTypeA, kClassIn, q, false), 12 + 3 + 4);
  // The buffer is reused, and the call before left a 1 here, so the count must be written anew.
  EXPECT_EQ(q[11], 0);
}

TEST(QueryMessage, AcceptsOnlyTheMatchingAnswer) {
  uint8_t q[kDnsQueryMax];
  const int n = BuildQuery(0xBEEF, false, "www.example.", kTypeA, kClassIn, q);
  const int question = n - 11;  // the answer repeats the question, not the EDNS record
  std::vector<uint8_t> good(q, q + question);
  good[2] |= 0x84;  // QR, AA
  // The EDNS record was cut off, so ARCOUNT must drop to 0 to match.
  good[11] = 0;
  const TAddress server = Addr("10.0.0.1");
  EXPECT_TRUE(AcceptAnswer(q, n, server, 53, server, 53, good.data(), question));
  // Alters one byte of a fresh copy, so a refusal can only come from that byte.
  auto changed = [&](int at, uint8_t value) {
    std::vector<uint8_t> d = good;
    d[at] = value;
    return AcceptAnswer(q, n, server, 53, server, 53, d.data(), question);
  };
  EXPECT_TRUE(changed(13, 'W'));           // name in another case
  EXPECT_FALSE(changed(1, 0xEE));          // other id
  EXPECT_FALSE(changed(2, 0x04));          // a query, not a response
  EXPECT_FALSE(changed(14, 'x'));          // other name
  // With n = 40, question is 29: the type's low byte is at 26 and the class's at 28.
  EXPECT_FALSE(changed(question - 3, 2));  // other type
  EXPECT_FALSE(changed(question - 1, 3));  // other class
  EXPECT_FALSE(AcceptAnswer(q, n, Addr("10.0.0.2"), 53, server, 53, good.data(), question));
  EXPECT_FALSE(AcceptAnswer(q, n, server, 5353, server, 53, good.data(), question));
  // One byte short cuts into the class.
  EXPECT_FALSE(AcceptAnswer(q, n, server, 53, server, 53, good.data(), question - 1));
}

TEST(QueryMessage, IdsVary) {
  std::set<uint16_t> ids;
  for (int i = 0; i < 64; ++i) ids.insert(RandomQueryId());
  // Among 64 random 16-bit ids a repeat is rare, so the bound leaves ample room for chance.
  EXPECT_GT(ids.size(), 48u);
}

TEST(QueryMessage, NamesInZones) {
  const struct {
    const char* Name;
    const char* Zone;
    bool In;
  } cases[] = {
      {"www.example.test.", "example.test.", true},
      {"WWW.Example.TEST.", "example.test.", true},
      {"example.test.", "example.test.", true},
      {"badexample.test.", "example.test.", false},
      {"test.", "example.test.", false},
      {"anything.", ".", true},
  };
  // A shared ending is not enough: badexample.test. ends in the zone's text, but not at a label
  // boundary.
  for (const auto& c : cases) EXPECT_EQ(InZone(c.Name, c.Zone), c.In) << c.Name << " " << c.Zone;
}

}  // namespace
}  // namespace pelmar
