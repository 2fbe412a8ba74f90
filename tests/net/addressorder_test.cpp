// The order in which a host's addresses are tried.
#include "net/addressorder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pelmar {
namespace {

// value() throws on text that does not parse, so a mistyped table entry fails the test.
TAddress A(const std::string& text) { return TAddress::Parse(text).value(); }

std::string Texts(const std::vector<TAddress>& addresses) {
  std::string out;
  for (const TAddress& a : addresses) out += (out.empty() ? "" : " ") + a.Text();
  return out;
}

// Sources by the destination's family: a machine with the given global
// addresses (none: that family has no route).
TSourceOf Machine(const char* v4, const char* v6) {
  // The lambda keeps the pointers, not copies of the text; the string literals passed here live as
  // long as the program.
  return [v4, v6](const TAddress& d) -> std::optional<TAddress> {
    // A loopback destination is its own source whatever routes the machine has, so "::1" is
    // reachable even where v6 is nullptr.
    if (d.IsLoopback()) return d;
    const char* own = d.IsV4() ? v4 : v6;
    if (own == nullptr) return std::nullopt;
    return A(own);
  };
}

// Each row gives addresses, a machine and the expected order. In the prefix row the source
// 2001:db8:9::7 shares 64 bits with 2001:db8:9:0:1::1 but only 44 with 2001:db8:1::1, as 0001 and
// 0009 part after twelve bits. In the row on 64 bits both destinations match the source's whole
// network, so they tie and keep the given order.
TEST(OrderDestinations, Table) {
  struct Case {
    const char* label;
    std::vector<const char*> given;
    TSourceOf sources;
    const char* want;
  } cases[] = {
      {"IPv6 first where both have a route",
       {"192.0.2.1", "2001:db8::1"},
       Machine("198.51.100.7", "2001:db8:9::7"),
       "2001:db8::1 192.0.2.1"},
      {"no IPv6 route: IPv4 first",
       {"2001:db8::1", "192.0.2.1"},
       Machine("198.51.100.7", nullptr),
       "192.0.2.1 2001:db8::1"},
      {"no IPv4 route",
       {"192.0.2.1", "2001:db8::1"},
       Machine(nullptr, "2001:db8:9::7"),
       "2001:db8::1 192.0.2.1"},
      {"the families take turns",
       {"2001:db8::1", "2001:db8::2", "2001:db8::3", "192.0.2.1", "192.0.2.2"},
       Machine("198.51.100.7", "2001:db8:9::7"),
       "2001:db8::1 192.0.2.1 2001:db8::2 192.0.2.2 2001:db8::3"},
      {"the longest prefix shared with the source",
       {"2001:db8:1::1", "2001:db8:9:0:1::1"},
       Machine("198.51.100.7", "2001:db8:9::7"),
       "2001:db8:9:0:1::1 2001:db8:1::1"},
      {"only the first 64 bits count, then the given order",
       {"2001:db8:9::2:1", "2001:db8:9::7:1"},
       Machine(nullptr, "2001:db8:9::7"),
       "2001:db8:9::2:1 2001:db8:9::7:1"},
      {"a global source does not reach a link-local destination first",
       {"fe80::1", "2001:db8::1"},
       Machine(nullptr, "2001:db8:9::7"),
       "2001:db8::1 fe80::1"},
      {"loopback first",
       {"192.0.2.1", "::1", "127.0.0.1"},
       Machine("198.51.100.7", nullptr),
       "::1 127.0.0.1 192.0.2.1"},
      {"6to4 after native IPv6",
       {"2002:c000:201::1", "2001:db8::1"},
       Machine("198.51.100.7", "2001:db8:9::7"),
       "2001:db8::1 2002:c000:201::1"},
      {"IPv4 only: the order given",
       {"192.0.2.3", "192.0.2.1", "192.0.2.2"},
       Machine("198.51.100.7", nullptr),
       "192.0.2.3 192.0.2.1 192.0.2.2"},
  };
  for (const Case& c : cases) {
    std::vector<TAddress> given;
    for (const char* text : c.given) given.push_back(A(text));
    // Comparing the joined texts checks order and count at once, and a failure shows the whole
    // list.
    EXPECT_EQ(Texts(OrderDestinations(given, c.sources)), c.want) << c.label;
  }
}

TEST(SystemSource, LoopbackReachesItself) {
  // Loopback gives a known answer without depending on the machine's network; an invalid address
  // has no source.
  EXPECT_EQ(SystemSource(A("127.0.0.1")), A("127.0.0.1"));
  EXPECT_FALSE(SystemSource(TAddress{}));
}

}  // namespace
}  // namespace pelmar
