// Record cache: equality and order, whole-name matching, expiry and the size
// bound on an injected clock, concurrent use, and the named.ca reader.
#include "dns/dnscache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "foundation/logscreen.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// inet_addr gives the address in network order, so the bytes of a lie in memory as the four octets
// of the text on any host, which is how the record data of an A record holds them.
TRR A(const std::string& name, const char* address, int32_t ttl = 3600) {
  const uint32_t a = inet_addr(address);
  return TRR(kSectionAnswer, name, reinterpret_cast<const uint8_t*>(&a), 4, ttl, kClassIn, kTypeA);
}

// A preference of 0 or more goes before the name as two bytes, high byte first, so 20 becomes 0,
// 20. The default of -1 leaves it out, as NS, CNAME and PTR records carry only the name.
TRR Named(uint16_t type, const std::string& owner, const std::string& target, int32_t ttl = 3600,
          int preference = -1) {
  std::vector<uint8_t> data;
  if (preference >= 0) data = {uint8_t(preference >> 8), uint8_t(preference)};
  std::vector<uint8_t> labels;
  EXPECT_TRUE(NameToLabels(target, labels));
  // The last byte that NameToLabels writes is left out of the record data.
  data.insert(data.end(), labels.begin(), labels.end() - 1);
  return TRR(kSectionAuthority, owner, data.data(), int(data.size()), ttl, kClassIn, type);
}

// Gives the addresses as text in the order FindA returns them, so tests can compare order as well
// as content. Each call also checks that the returned count matches both output vectors.
std::vector<std::string> Addresses(const TDnsCache& cache, const std::string& name) {
  std::vector<uint32_t> addresses;
  std::vector<int32_t> ttls;
  std::vector<std::string> out;
  const int n = cache.FindA(name, addresses, ttls);
  EXPECT_EQ(n, int(addresses.size()));
  EXPECT_EQ(n, int(ttls.size()));
  for (uint32_t a : addresses) {
    in_addr in{a};
    // inet_ntoa reuses one static buffer, so the text must be copied into a string before the next
    // round overwrites it.
    out.push_back(inet_ntoa(in));
  }
  return out;
}

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point now = Clock::time_point() + 1000h;
  TDnsCache::TClock Fn() {
    // The function holds a pointer to this object, not a copy of the time. A test that changes now
    // is seen at the next call, and the FakeClock must stay in place for as long as the function
    // is used.
    return [this] { return now; };
  }
};

class CacheTest : public ::testing::Test {
 protected:
  // The order of these members matters: life and clock are built before the cache that is given
  // them, and destroyed after it.
  TLifetime life;
  FakeClock clock;
  TDnsCache cache{&life, nullptr, TDnsCache::kDefaultMaxEntries, clock.Fn()};
};

TEST_F(CacheTest, EqualRecordsAreKeptOnceWithTheirFirstTtl) {
  EXPECT_TRUE(cache.Add(Named(kTypeNs, "example.com.", "ns1.example.com.", 100)));
  // Owners that differ only in case are equal, and the TTL takes no part in the comparison: this
  // record is refused and its 999 does not replace the 100.
  EXPECT_FALSE(cache.Add(Named(kTypeNs, "EXAMPLE.com.", "ns1.example.com.", 999)));
  EXPECT_TRUE(cache.Add(Named(kTypeNs, "example.com.", "ns2.example.com.", 200)));
  EXPECT_TRUE(cache.Add(A("example.com.", "192.0.2.1")));
  EXPECT_FALSE(cache.Add(A("example.com.", "192.0.2.1", 5)));
  std::vector<std::string> names;
  std::vector<int32_t> ttls;
  ASSERT_EQ(cache.FindNs("example.com.", names, ttls), 2);
  EXPECT_EQ(names, (std::vector<std::string>{"ns1.example.com.", "ns2.example.com."}));
  EXPECT_EQ(ttls, (std::vector<int32_t>{100, 200}));
  EXPECT_EQ(Addresses(cache, "example.com."), (std::vector<std::string>{"192.0.2.1"}));
  // Five additions less two refused ones leave two NS records and one A record.
  EXPECT_EQ(cache.Size(), 3u);
}

TEST_F(CacheTest, WholeNamesIgnoringCaseInCacheOrder) {
  cache.Add(A("EXAMPLE.COM.", "192.0.2.1"));
  cache.Add(A("example.com.au.", "192.0.2.99"));
  cache.Add(A("www.example.com.", "192.0.2.98"));
  cache.Add(A("example.com.", "192.0.2.3"));
  cache.Add(A("Example.Com.", "192.0.2.2"));
  // The order is that of adding, not of address: .1, .3, .2. The three spellings of the owner
  // count as one name.
  EXPECT_EQ(Addresses(cache, "example.com."),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.3", "192.0.2.2"}));
  // A name must match to its final dot, and a parent such as com. does not match the names below
  // it.
  EXPECT_TRUE(Addresses(cache, "example.com").empty());
  EXPECT_TRUE(Addresses(cache, "com.").empty());

  cache.Add(Named(kTypeMx, "example.com.", "mx2.example.com.", 60, 20));
  cache.Add(Named(kTypeMx, "example.com.", "mail.example.com.", 70, 10));
  cache.Add(Named(kTypeCname, "www.example.com.", "web.example.com."));
  cache.Add(Named(kTypePtr, "1.2.0.192.in-addr.arpa.", "host.example.com."));
  std::vector<std::string> names;
  std::vector<int32_t> ttls;
  std::vector<uint16_t> preferences;
  ASSERT_EQ(cache.FindMx("example.com.", names, ttls, preferences), 2);
  // The records come back as they were added, 20 before 10, so FindMx does not sort by preference.
  EXPECT_EQ(names, (std::vector<std::string>{"mx2.example.com.", "mail.example.com."}));
  EXPECT_EQ(preferences, (std::vector<uint16_t>{20, 10}));
  EXPECT_EQ(ttls, (std::vector<int32_t>{60, 70}));
  ASSERT_EQ(cache.FindCname("WWW.example.com.", names, ttls), 1);
  EXPECT_EQ(names[0], "web.example.com.");
  ASSERT_EQ(cache.FindHostName("1.2.0.192.in-addr.arpa.", names, ttls), 1);
  EXPECT_EQ(names[0], "host.example.com.");
  // Types never mix: the CNAME owner has no A record, the MX owner no NS.
  EXPECT_EQ(cache.FindNs("example.com.", names, ttls), 0);
  // The vector still held host.example.com. from the lookup before, so this shows that a lookup
  // without results empties it.
  EXPECT_TRUE(names.empty());
}

TEST_F(CacheTest, AtMostOneHundredResults) {
  for (int i = 0; i < 150; ++i) {
    cache.Add(A("many.example.",
                ("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str()));
  }
  EXPECT_EQ(Addresses(cache, "many.example.").size(), size_t(TDnsCache::kMaxResults));
}

TEST_F(CacheTest, ExpiredRecordsAreNotAnsweredAndComeBackWhenAddedAgain) {
  cache.Add(A("a.example.", "192.0.2.1", 60));
  cache.Add(A("a.example.", "192.0.2.2", 300));
  clock.now += 59s;
  EXPECT_EQ(Addresses(cache, "a.example.").size(), 2u);
  // This makes exactly 60 s: a record is already gone at the moment its TTL is reached, not one
  // tick later.
  clock.now += 1s;
  EXPECT_EQ(Addresses(cache, "a.example."), (std::vector<std::string>{"192.0.2.2"}));
  // Added again after it ran out: cached anew, after the live one.
  EXPECT_TRUE(cache.Add(A("a.example.", "192.0.2.1", 60)));
  EXPECT_EQ(Addresses(cache, "a.example."), (std::vector<std::string>{"192.0.2.2", "192.0.2.1"}));
  EXPECT_EQ(cache.Size(), 2u);
  // A zero or negative TTL still lives long enough to be read back at once.
  cache.Add(A("zero.example.", "192.0.2.5", 0));
  cache.Add(A("zero.example.", "192.0.2.6", -5));
  EXPECT_EQ(Addresses(cache, "zero.example.").size(), 2u);
  // Both TTLs, 0 and -5, are raised to the same minimum, so one step of exactly that length ends
  // both records.
  clock.now += TDnsCache::kMinLifetime;
  EXPECT_TRUE(Addresses(cache, "zero.example.").empty());
}

TEST(CacheBound, OldestNonHintEntriesGoFirst) {
  TLifetime life;
  FakeClock clock;
  const std::string path = ::testing::TempDir() + "bound_named." + std::to_string(getpid()) + ".ca";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before LoadHints reads it.
  std::ofstream(path) << ".  3600000  IN  NS  a.root.example.\n"
                         "a.root.example.  3600000  A  127.0.0.10\n";
  TDnsCache cache(&life, nullptr, 5, clock.Fn());
  // The result is kept so that the file is removed before ASSERT_TRUE can leave the test.
  const bool loaded = cache.LoadHints(1, path, ".");
  std::remove(path.c_str());
  ASSERT_TRUE(loaded);
  // Two hints and five records make seven for five places, so h1 and h2 give way and h3 to h5
  // stay.
  for (int i = 1; i <= 5; ++i) cache.Add(A("h" + std::to_string(i) + ".example.", "192.0.2.1"));
  EXPECT_EQ(cache.Size(), 5u);
  EXPECT_TRUE(Addresses(cache, "h1.example.").empty());
  EXPECT_TRUE(Addresses(cache, "h2.example.").empty());
  EXPECT_FALSE(Addresses(cache, "h3.example.").empty());
  EXPECT_FALSE(Addresses(cache, "h5.example.").empty());
  // Hints outlive everything: far beyond their TTL and through evictions.
  clock.now += 24h * 365 * 10;
  for (int i = 6; i <= 20; ++i) cache.Add(A("h" + std::to_string(i) + ".example.", "192.0.2.1"));
  std::vector<std::string> names;
  std::vector<int32_t> ttls;
  EXPECT_EQ(cache.FindNs(".", names, ttls), 1);
  EXPECT_EQ(Addresses(cache, "a.root.example."), (std::vector<std::string>{"127.0.0.10"}));
  EXPECT_FALSE(Addresses(cache, "h20.example.").empty());
  // The two hints still hold their places, which leaves three for the newest records, h18 to h20.
  EXPECT_EQ(cache.Size(), 5u);
}

// Long names count against the byte bound, so a server that answers with
// huge records can't make the cache grow without end.
TEST(CacheBound, BytesAreBoundedToo) {
  TLifetime life;
  const size_t limit = 100000;
  TDnsCache cache(&life, nullptr, TDnsCache::kDefaultMaxEntries, {}, limit);
  std::string longName;
  // Each round adds 57 characters, 8550 in all, so forty such names would need about 342000 bytes
  // against a limit of 100000.
  for (int i = 0; i < 150; ++i)
    longName += "label-of-sixty-bytes-label-of-sixty-bytes-label-of-sixty.";
  for (int i = 0; i < 40; ++i) {
    cache.Add(Named(kTypeNs, "n" + std::to_string(i) + ".example.", longName));
    // Checked after each addition, as the bound must hold all along and not just at the end.
    EXPECT_LE(cache.Bytes(), limit);
  }
  std::vector<std::string> names;
  std::vector<int32_t> ttls;
  EXPECT_EQ(cache.FindNs("n0.example.", names, ttls), 0);
  ASSERT_EQ(cache.FindNs("n39.example.", names, ttls), 1);
  // The name comes back whole, though it is far longer than the 255 bytes DNS allows.
  EXPECT_EQ(names[0], longName);
  EXPECT_LT(cache.Size(), 40u);
}

// The thread number and i make each address unique, so 16000 different records compete for 5000
// places and the final size must be exactly the bound. Each thread looks up the name it has just
// added and must find at least one record, with as many TTLs as the count says.
TEST(CacheThreads, ConcurrentAdditionsAndLookups) {
  TLifetime life;
  TDnsCache cache(&life, nullptr, 5000);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string name = "n" + std::to_string(i % 300) + ".example.";
        cache.Add(A(name, ("10." + std::to_string(t) + "." + std::to_string(i / 250) + "." +
                           std::to_string(i % 250))
                              .c_str()));
        std::vector<uint32_t> addresses;
        std::vector<int32_t> ttls;
        const int n = cache.FindA(name, addresses, ttls);
        if (n < 1 || n != int(ttls.size())) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(cache.Size(), 5000u);
}

// named.ca reading, with the log lines of what it skips.
class HintsTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Each call overwrites the file, but the cache keeps what earlier calls loaded.
  bool Load(const std::string& text, const std::string& origin = ".") {
    std::ofstream(dir + "named.ca") << text;
    return cache.LoadHints(7, dir + "named.ca", origin);
  }
  bool Logged(const std::string& text) const { return screen.Has(text); }

  // Declared in the order of need: channel is built from dir and log, and cache from channel.
  std::string dir = ::testing::TempDir() + "hints" + std::to_string(getpid()) + "/";
  TLifetime life;
  testing::TKeptScreen screen;
  TLog log{&life, &screen};
  TOneLog channel{&log, dir + "dns", 4, 0};
  TDnsCache cache{&life, &channel};
  std::vector<std::string> names;
  std::vector<int32_t> ttls;
};

TEST_F(HintsTest, RootServersWithTtlsClassesAndContinuations) {
  ASSERT_TRUE(
      Load("; root hints\n"
           ".                        3600000  IN  NS    a.root.example.\n"
           "a.root.example.          3600000      A     192.0.2.1   ; first\n"
           "\t3600000 A 192.0.2.2\n"
           ".                        NS    b.root.example.\n"
           "b.root.example.  IN  A  192.0.2.3\r\n"
           "\n"));
  ASSERT_EQ(cache.FindNs(".", names, ttls), 2);
  EXPECT_EQ(names, (std::vector<std::string>{"a.root.example.", "b.root.example."}));
  // The first NS line carries its own TTL; the second has none and gets the default.
  EXPECT_EQ(ttls, (std::vector<int32_t>{3600000, TDnsCache::kDefaultHintTtl}));
  EXPECT_EQ(Addresses(cache, "a.root.example."),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(Addresses(cache, "b.root.example."), (std::vector<std::string>{"192.0.2.3"}));
  // The comment, the blank line and the carriage return are passed over without a log line.
  EXPECT_TRUE(screen.Lines().empty());
}

TEST_F(HintsTest, RelativeNamesTakeTheOrigin) {
  // The @ stands for the origin itself, and ns1, having no final dot, gets test. appended both as
  // target and as owner.
  ASSERT_TRUE(
      Load("@  NS  ns1\n"
           "ns1  A  127.0.0.53\n",
           "test."));
  ASSERT_EQ(cache.FindNs("test.", names, ttls), 1);
  EXPECT_EQ(names[0], "ns1.test.");
  EXPECT_EQ(Addresses(cache, "ns1.test."), (std::vector<std::string>{"127.0.0.53"}));
}

TEST_F(HintsTest, LinesItCannotReadAreLoggedAndSkipped) {
  // The type must be in capitals, so ns is a syntax error. The tab line comes first in its file
  // and has no earlier owner to take, hence name not found.
  struct Case {
    std::string line;
    std::string logged;
  } cases[] = {
      {".  3600000  ns  a.root.example.", "syntax error [.  3600000  ns  a.root.example.]"},
      {"\tA 192.0.2.9", "name not found [\tA 192.0.2.9]"},
      {"NS a.root.example.", "name not found [NS a.root.example.]"},
      {"x.example.  MX  10 mail.example.", "syntax error [x.example.  MX  10 mail.example.]"},
      {"y.example.  A  192.0.2", "syntax error [y.example.  A  192.0.2]"},
      {"z.example.  A", "syntax error [z.example.  A]"},
  };
  for (const Case& c : cases) {
    // The screen keeps its lines from case to case, and the count below is for this case alone.
    screen.Clear();
    // A bad line does not make the load fail, and the line after it is still read.
    ASSERT_TRUE(Load(c.line + "\nok.example. A 192.0.2.10\n"));
    EXPECT_TRUE(Logged(c.logged)) << c.line;
    EXPECT_EQ(screen.Lines().size(), 1u) << c.line;
  }
  EXPECT_EQ(cache.Size(), 1u);  // only the good line, loaded each time once
  EXPECT_EQ(cache.FindNs(".", names, ttls), 0);
  EXPECT_TRUE(Addresses(cache, "x.example.").empty());
}

TEST_F(HintsTest, StopsWhenTheServersStop) {
  // Stopped before loading starts, so LoadHints returns false and not even the first line reaches
  // the cache.
  life.Stop();
  EXPECT_FALSE(Load(". NS a.root.example.\n"));
  EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
}  // namespace pelmar
