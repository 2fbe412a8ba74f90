// DNS server answers built in-process from the cache of a service that asks
// no name server: rcodes by question type, answers in cache order, the RA
// bit by mode, the log line, and messages that get no response.
#include "dns/dnsserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <utility>
#include <fstream>
#include <sstream>

#include "dns/dns.h"
#include "dns/dnscache.h"
#include "dns/dnsdatagrams.h"
#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "net/socket.h"

namespace pelmar {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds one question of class IN behind a 12-byte header, with RD set by default (0x01 in the
// first flag byte). Tests patch the result by offset: byte 5 is the low byte of QDCOUNT and byte
// 11 that of ARCOUNT, so the header layout must stay as it is.
Bytes Query(const std::string& name, uint16_t type, uint16_t id = 0x4242, uint8_t flags1 = 0x01) {
  Bytes m = {uint8_t(id >> 8), uint8_t(id), flags1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  Bytes labels;
  EXPECT_TRUE(NameToLabels(name, labels));
  m.insert(m.end(), labels.begin(), labels.end());
  m.insert(m.end(), {uint8_t(type >> 8), uint8_t(type), 0, 1});
  return m;
}

TRR Record(uint16_t type, const std::string& owner, const Bytes& data, int32_t ttl = 600) {
  return TRR(kSectionAnswer, owner, data.data(), int(data.size()), ttl, kClassIn, type);
}

// Record data in the form the parser leaves it: an optional two-byte preference, then the labels
// without their closing zero byte. NameData("mx2.example.test.", 20) starts 0, 20, 3, 'm', 'x',
// '2'. A negative preference means none is written, as for NS, PTR and CNAME.
Bytes NameData(const std::string& name, int preference = -1) {
  Bytes data;
  if (preference >= 0) data = {uint8_t(preference >> 8), uint8_t(preference)};
  Bytes labels;
  NameToLabels(name, labels);
  data.insert(data.end(), labels.begin(), labels.end() - 1);
  return data;
}

TDnsPeer Peer(const std::string& transport, const char* address = "127.0.0.1") {
  return TDnsPeer{TAddress::Parse(address).value(),
                  transport == "UDP" ? TTransport::Udp : TTransport::Tcp};
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(int clientMode) {
    dir = ::testing::TempDir() + "dnsserver" + std::to_string(getpid()) + "/";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "dns.conf")
        << "LogLevel=3\nDnssecValidation=0\nClientMode=" << clientMode << "\n";
    dns = std::make_unique<TDns>(&life, &log, nullptr, dir + "dns.conf", dir);
    TDnsCache& cache = *dns->Cache;
    cache.Add(Record(kTypeA, "www.example.test.", {192, 0, 2, 80}, 300));
    cache.Add(Record(kTypeA, "www.example.test.", {192, 0, 2, 81}, 301));
    cache.Add(Record(kTypeMx, "example.test.", NameData("mx2.example.test.", 20)));
    cache.Add(Record(kTypeMx, "example.test.", NameData("mail.example.test.", 10)));
    cache.Add(Record(kTypeNs, "example.test.", NameData("ns1.example.test.")));
    cache.Add(Record(kTypePtr, "80.2.0.192.in-addr.arpa.", NameData("www.example.test.")));
    cache.Add(Record(kTypeCname, "alias.example.test.", NameData("www.example.test.")));
    cache.Add(Record(kTypeAaaa, "www.example.test.",
                     {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}));
    cache.Add(Record(kTypeTxt, "example.test.", {4, 's', 'o', 'm', 'e'}));
    cache.AddNegative("missing.example.test.", TDnsCache::kAnyType, 300);
    cache.AddNegative("www.example.test.", kTypeMx, 300);
  }
  void TearDown() override {
    life.Stop();
    dns.reset();
    std::filesystem::remove_all(dir);
  }

  // Runs one query; the parsed response, or none when there was no response.
  std::unique_ptr<TDnsPacket> Ask(const Bytes& query, const char* transport = "UDP") {
    // Query and response share one buffer: HandleQuery reads the first query.size() bytes and
    // writes its response over them. The buffer must therefore be grown to the full response room
    // first, and the query's length passed apart from the capacity.
    Bytes buffer(query);
    buffer.resize(TDnsServer::kResponseRoom);
    const int n = TDnsServer::HandleQuery(*dns, 9, buffer.data(), int(query.size()),
                                          int(buffer.size()), Peer(transport));
    if (n == 0) return nullptr;
    auto packet = std::make_unique<TDnsPacket>(buffer.data(), n);
    EXPECT_TRUE(packet->Complete);
    return packet;
  }

  // Opens the log anew on each call, so it returns what has been written up to then. A log that
  // does not exist reads as empty text.
  std::string LogText() const {
    std::ifstream in(dir + "log/dns.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir;
  TLifetime life;
  TLog log{&life, nullptr};
  std::unique_ptr<TDns> dns;
};

TEST_F(ServerTest, AnswersByQuestionType) {
  Start(0);
  struct Case {
    const char* name;
    uint16_t type;
    int rcode;
    std::vector<std::string> data;  // answer data as text
  } cases[] = {
      {"www.example.test.", kTypeA, 0, {"192.0.2.80", "192.0.2.81"}},
      {"WWW.Example.Test.", kTypeA, 0, {"192.0.2.80", "192.0.2.81"}},
      {"alias.example.test.", kTypeA, 0, {"192.0.2.80", "192.0.2.81"}},
      {"example.test.", kTypeMx, 0, {"20 mx2.example.test.", "10 mail.example.test."}},
      {"example.test.", kTypeNs, 0, {"ns1.example.test."}},
      {"80.2.0.192.in-addr.arpa.", kTypePtr, 0, {"www.example.test."}},
      {"3.0.0.127.IN-ADDR.ARPA.", kTypePtr, 2, {}},  // not reversed again: nobody to ask
      {"80.2.0.192.IN-ADDR.ARPA.", kTypePtr, 0, {"www.example.test."}},
      {"alias.example.test.", kTypeCname, 0, {"www.example.test."}},
      {"www.example.test.", kTypeAaaa, 0, {"16 bytes"}},
      {"alias.example.test.", kTypeAaaa, 0, {"16 bytes"}},
      {"EXAMPLE.test.", kTypeTxt, 0, {"5 bytes"}},
      {"missing.example.test.", kTypeA, 3, {}},
      {"Missing.Example.Test.", kTypeTxt, 3, {}},
      {"www.example.test.", kTypeMx, 0, {}},     // the name exists: NODATA
      {"unknown.example.test.", kTypeA, 2, {}},  // nothing known, nobody to ask
      {"example.test.", kTypeSoa, 4, {}},
      {"example.test.", 99, 4, {}},
  };
  for (const Case& c : cases) {
    auto r = Ask(Query(c.name, c.type));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Id, 0x4242);
    EXPECT_EQ(r->Qr, 1);
    EXPECT_EQ(r->Aa, 0);
    EXPECT_EQ(r->Rd, 1);  // echoed
    EXPECT_EQ(r->Ra, 1);
    EXPECT_EQ(r->Rcode, c.rcode) << c.name << " " << c.type;
    ASSERT_TRUE(r->Question);
    EXPECT_EQ(r->Question->Name, c.name);  // echoed as asked
    EXPECT_EQ(r->Question->Type, c.type);
    EXPECT_EQ(r->NsCount + r->ArCount, 0);
    std::vector<std::string> data;
    for (const TRR& rr : r->Answer) {
      EXPECT_EQ(rr.Name, c.name);
      EXPECT_EQ(rr.Type, c.type);
      if (rr.Type == kTypeA) {
        in_addr a;
        std::memcpy(&a, rr.Data.data(), 4);
        data.push_back(inet_ntoa(a));
        EXPECT_EQ(rr.Ttl, data.size() == 1 ? 300 : 301);
      } else if (rr.Type == kTypeMx) {
        data.push_back(std::to_string(rr.Data[0] << 8 | rr.Data[1]) + " " +
                       LabelsToName(rr.Data.data() + 2, rr.DataLength - 2));
      } else if (rr.Type == kTypeAaaa || rr.Type == kTypeTxt) {
        data.push_back(std::to_string(rr.DataLength) + " bytes");
      } else {
        data.push_back(LabelsToName(rr.Data.data(), rr.DataLength));
      }
    }
    EXPECT_EQ(data, c.data) << c.name << " " << c.type;
  }
  const std::string logged = LogText();
  EXPECT_NE(logged.find("DNS-SERVER Connected(UDP) from localhost[127.0.0.1] Query "
                        "example.test. MX (RCode=0)"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Query example.test. SOA (RCode=4)"), std::string::npos);
}

// A source the server does not resolve for is refused whatever it asks; a
// receiving thread answers what the cache knows and leaves the rest.
TEST_F(ServerTest, RefusedSourcesAndTheModes) {
  // The first row asks for a cached name and still expects 5, so the source counts before the
  // cache. The unknown name shows the modes apart: CacheOnly hands it back, Fail answers it with
  // 2.
  Start(0);
  struct Case {
    const char* what;
    const char* from;
    const char* name;
    TDnsServer::TMode mode;
    int result;  // rcode, or kNeedsLookup
  } cases[] = {
      {"other source", "192.0.2.200", "www.example.test.", TDnsServer::TMode::Resolve, 5},
      {"other source, unknown name", "192.0.2.200", "unknown.example.test.",
       TDnsServer::TMode::CacheOnly, 5},
      {"cached", "127.0.0.1", "www.example.test.", TDnsServer::TMode::CacheOnly, 0},
      {"cached negative", "127.0.0.1", "missing.example.test.", TDnsServer::TMode::CacheOnly, 3},
      {"not cached", "127.0.0.1", "unknown.example.test.", TDnsServer::TMode::CacheOnly,
       TDnsServer::kNeedsLookup},
      {"no room to resolve", "127.0.0.1", "unknown.example.test.", TDnsServer::TMode::Fail, 2},
  };
  for (const Case& c : cases) {
    Bytes buffer = Query(c.name, kTypeA);
    const int length = int(buffer.size());
    buffer.resize(TDnsServer::kResponseRoom);
    const int n = TDnsServer::HandleQuery(*dns, 9, buffer.data(), length, int(buffer.size()),
                                          Peer("UDP", c.from), c.mode);
    // kNeedsLookup comes back in place of a length, so there is no response to parse.
    if (c.result == TDnsServer::kNeedsLookup) {
      EXPECT_EQ(n, TDnsServer::kNeedsLookup) << c.what;
      continue;
    }
    ASSERT_GT(n, 0) << c.what;
    TDnsPacket r(buffer.data(), n);
    EXPECT_EQ(r.Rcode, c.result) << c.what;
    // Works as a shortcut because no row here expects rcode 0 with an empty answer, as a NODATA
    // entry would give.
    EXPECT_EQ(r.Answer.empty(), c.result != 0) << c.what;
  }
}

// The RD bit goes back as it came; EDNS(0) is answered with EDNS(0).
TEST_F(ServerTest, RecursionDesiredIsEchoedAndEdnsAnswered) {
  Start(0);
  auto r = Ask(Query("www.example.test.", kTypeA, 5, 0x00));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Rd, 0);
  EXPECT_EQ(r->Rcode, 0);
  EXPECT_EQ(r->ArCount, 0);
  Bytes edns = Query("www.example.test.", kTypeA, 6);
  edns[11] = 1;                                                    // ARCOUNT
  edns.insert(edns.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});  // OPT, 4096 bytes
  r = Ask(edns);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Answer.size(), 2u);
  ASSERT_EQ(r->Additional.size(), 1u);
  EXPECT_EQ(r->Additional[0].Type, kTypeOpt);
  EXPECT_EQ(r->Additional[0].Class, TDnsServer::kEdnsPayload);
}

TEST_F(ServerTest, NamesAreLoggedWithoutControlBytes) {
  Start(0);
  // The CR and LF sit inside the first label. Written raw, they would break the log line and let
  // the rest of the name pass for an entry of its own; the log must show them as decimal escapes,
  // \013 and \010.
  auto r = Ask(Query("evil\r\n[2026/01/01 00:00:00] forged.example.", kTypeA));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Rcode, 2);
  const std::string logged = LogText();
  EXPECT_NE(logged.find("Query evil\\013\\010[2026/01/01 00:00:00] forged.example. A (RCode=2)"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("\n[2026/01/01"), std::string::npos);
}

TEST_F(ServerTest, ForwardingModeClearsRaAndOpcodeIsEchoed) {
  Start(1);
  // The flag byte is 0x11: RD plus opcode 2, which starts at bit 3. The question is answered from
  // the cache as usual despite that opcode.
  auto r = Ask(Query("www.example.test.", kTypeA, 7, 0x01 | (2 << 3)), "TCP");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Ra, 0);
  EXPECT_EQ(r->Opcode, 2);
  EXPECT_EQ(r->Rcode, 0);
  EXPECT_NE(LogText().find("Connected(TCP)"), std::string::npos);
}

TEST_F(ServerTest, NoResponseWithoutAQuestion) {
  Start(0);
  const Bytes good = Query("www.example.test.", kTypeA);
  struct Case {
    const char* what;
    Bytes message;
  } cases[] = {
      {"empty", {}},
      {"header only", Bytes(good.begin(), good.begin() + 12)},
      {"question cut short", Bytes(good.begin(), good.end() - 3)},
      {"no question counted",
       [&] {
         Bytes m = good;
         m[5] = 0;
         return m;
       }()},
      {"question name loops", {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1}},
      {"a response", Query("www.example.test.", kTypeA, 1, 0x81)},
  };
  for (const Case& c : cases) EXPECT_FALSE(Ask(c.message)) << c.what;
  // Nothing is logged for them either.
  EXPECT_EQ(LogText().find("Connected"), std::string::npos);

  // A buffer without room for a full response is never written.
  Bytes small(good);
  EXPECT_EQ(TDnsServer::HandleQuery(*dns, 1, small.data(), int(small.size()), int(small.size()),
                                    Peer("UDP")),
            0);
}

// More answers than a UDP answer holds: none and TC over UDP, within the
// client's EDNS size when it gives one; over TCP all of them.
TEST_F(ServerTest, LargeAnswerSetsAreCutOverUdpOnly) {
  Start(0);
  for (int i = 0; i < 100; ++i) {
    dns->Cache->Add(Record(kTypeNs, "big.example.test.",
                           NameData("name-server-" + std::to_string(i) + ".example.net.")));
  }
  // Thirty is just enough to overflow 512 bytes: 12 for the header, 22 for the question and 30
  // times 16 for records with a two-byte owner pointer make 514. With an OPT record that is 525,
  // well within 1232.
  for (int i = 0; i < 30; ++i)
    dns->Cache->Add(Record(kTypeA, "mid.example.test.", {192, 0, 2, uint8_t(i)}));
  Bytes edns = Query("mid.example.test.", kTypeA);
  edns[11] = 1;
  edns.insert(edns.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});  // 1232 bytes
  struct Case {
    const char* what;
    Bytes query;
    const char* transport;
    bool tc;
    size_t answers;
    int maxLength;
  } cases[] = {
      {"512 bytes over UDP", Query("mid.example.test.", kTypeA), "UDP", true, 0, 512},
      {"the EDNS size", edns, "UDP", false, 30, 1232},
      {"too big for any UDP answer", Query("big.example.test.", kTypeNs), "UDP", true, 0, 512},
      {"TCP", Query("big.example.test.", kTypeNs), "TCP", false, 100, 65535},
  };
  for (const Case& c : cases) {
    Bytes buffer(c.query);
    // One large buffer for all rows, so the transport and the EDNS size set the limit, not the
    // room.
    buffer.resize(TOrgDnsPacket::kMaxMessage);
    const int n = TDnsServer::HandleQuery(*dns, 9, buffer.data(), int(c.query.size()),
                                          int(buffer.size()), Peer(c.transport));
    ASSERT_GT(n, 0) << c.what;
    EXPECT_LE(n, c.maxLength) << c.what;
    TDnsPacket r(buffer.data(), n);
    ASSERT_TRUE(r.Complete) << c.what;
    EXPECT_EQ(r.Tc, c.tc ? 1 : 0) << c.what;
    EXPECT_EQ(r.Rcode, 0) << c.what;
    // A response that does not fit carries no answers at all rather than some of them, and keeps
    // rcode 0; TC alone tells the client to ask again over TCP.
    EXPECT_EQ(r.Answer.size(), c.answers) << c.what;
    // The header count has to follow when answers are dropped.
    EXPECT_EQ(r.AnCount, r.Answer.size()) << c.what;
  }
}

// Datagrams that wait together, more than one batch of them, are answered
// in one step, each back to its own sender and in order, a malformed one in
// their midst by nothing.
TEST_F(ServerTest, WaitingDatagramsAreAnsweredEachToItsSender) {
  Start(0);
  const int listening = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = inet_addr("127.0.0.1");
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t length = sizeof at;
  getsockname(listening, reinterpret_cast<sockaddr*>(&at), &length);
  TDnsServer server(*dns, TTransport::Udp, false);
  server.Socket = TSocket::Adopt(nullptr, TTransport::Udp, listening);

  const std::pair<const char*, int> questions[] = {
      {"www.example.test.", 0}, {"missing.example.test.", 3}, {"alias.example.test.", 0}};
  constexpr int kClients = 3;
  constexpr int kMalformed = 20;
  const int total = TDnsDatagrams::kBatch + 10;
  int clients[kClients];
  std::vector<std::pair<int, int>> expected[kClients];  // id and rcode, in order
  for (int& c : clients) c = socket(AF_INET, SOCK_DGRAM, 0);
  for (int i = 0; i < total; ++i) {
    const int c = i % kClients;
    Bytes message = Query(questions[i % 3].first, kTypeA, uint16_t(i));
    if (i == kMalformed) {
      message.resize(message.size() - 3);  // question cut short
    } else {
      expected[c].emplace_back(i, questions[i % 3].second);
    }
    ASSERT_EQ(sendto(clients[c], message.data(), message.size(), 0,
                     reinterpret_cast<sockaddr*>(&at), sizeof at),
              ssize_t(message.size()));
  }
  server.Step();
  for (int c = 0; c < kClients; ++c) {
    std::vector<std::pair<int, int>> got;
    uint8_t buffer[TDnsServer::kUdpPlain];
    ssize_t n;
    while ((n = recv(clients[c], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      TDnsPacket r(buffer, int(n));
      ASSERT_TRUE(r.Complete);
      got.emplace_back(r.Id, r.Rcode);
      EXPECT_EQ(r.Answer.size(), r.Rcode == 0 ? 2u : 0u) << r.Id;
    }
    EXPECT_EQ(got, expected[c]) << "client " << c;
    close(clients[c]);
  }
}

}  // namespace
}  // namespace pelmar
