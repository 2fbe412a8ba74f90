// dns.conf options and the DNS service object without a worker registry.
#include "dns/dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>

#include "../net/nethelpers.h"
#include "dns/dnscache.h"
#include "dns/dnspacket.h"
#include "dns/dnsresolver.h"
#include "dns/dnsserver.h"
#include "dns/dnssockets.h"
#include "foundation/cp932.h"
#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "foundation/logscreen.h"
#include "net/socketthreadbase.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own under the test temp folder, named after the test.
// The suite isn't part of the name, so tests that share this fixture need different names.
class DnsDir : public ::testing::Test {
 protected:
  DnsDir() {
    dir = fs::path(::testing::TempDir()) /
          ("dns_test_" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that was broken off may have left files, which would be read as if this test had
    // written them.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The final slash lets file names be appended directly, as Write and the tests do.
    data = dir.string() + "/";
  }
  // Members of a derived fixture are destroyed before this runs, so its log object is gone by the
  // time the folder is removed.
  ~DnsDir() override { fs::remove_all(dir); }

  // Replaces a file of the same name. The temporary stream is closed at the end of its statement,
  // so the text is on disk when the path is returned.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = data + name;
    std::ofstream(path) << text;
    return path;
  }

  fs::path dir;
  std::string data;
};

using DnsOptionTest = DnsDir;

TEST_F(DnsOptionTest, DefaultsWithoutAFile) {
  TDnsOption o(data);
  std::vector<std::string> errors;
  // A missing file gives false but no entry in `errors`: the constructor's defaults stay in force,
  // with both folders taken from the data directory.
  EXPECT_FALSE(o.ReadOption(data + "dns.conf", errors));
  EXPECT_EQ(o.DnsDir, data);
  EXPECT_EQ(o.DnsLogDir, data + "log/");
  EXPECT_EQ(o.LogLevel, 2);
  EXPECT_EQ(o.LogType, 0);
  EXPECT_EQ(o.ClientMode, 0);
  EXPECT_TRUE(o.BindAddr.empty());
  EXPECT_EQ(o.BindCount, 0);
  EXPECT_EQ(o.Port, 53);
  EXPECT_EQ(o.Resolve, 0);
  EXPECT_TRUE(errors.empty());
}

TEST_F(DnsOptionTest, ReadsEveryKey) {
  // The lines mix CR LF with LF, quoted with plain values, and one key in capitals, and include a
  // comment and an empty line. All of it has to be read without an error.
  const std::string path = Write("dns.conf",
                                 "DnsDir=\"/srv/my zones\"\r\n"
                                 "DnsLogDir=/var/log/pelmar/\n"
                                 "# a comment\n"
                                 "\n"
                                 "LogLevel=4\n"
                                 "LogType=2\n"
                                 "CLIENTMODE=1\n"
                                 "BindAddr=127.0.0.1 10.0.0.1\n"
                                 "Resolve=1\n"
                                 "Port=5353\n");
  TDnsOption o(data);
  std::vector<std::string> errors;
  ASSERT_TRUE(o.ReadOption(path, errors));
  // The quotes are removed and the missing final slash is added; the path below, which has one
  // already, doesn't get a second.
  EXPECT_EQ(o.DnsDir, "/srv/my zones/");
  EXPECT_EQ(o.DnsLogDir, "/var/log/pelmar/");
  EXPECT_EQ(o.LogLevel, 4);
  EXPECT_EQ(o.LogType, 2);
  EXPECT_EQ(o.ClientMode, 1);
  EXPECT_EQ(o.BindAddr, (std::vector<std::string>{"127.0.0.1", "10.0.0.1"}));
  EXPECT_EQ(o.BindCount, 2);
  EXPECT_EQ(o.Resolve, 1);
  EXPECT_EQ(o.Port, 5353);
  EXPECT_TRUE(errors.empty());
}

TEST_F(DnsOptionTest, BadLinesAreReportedAndTheRestApplies) {
  const std::string path = Write("dns.conf",
                                 "Resolve=1\n"
                                 "Resolve=2\n"
                                 "Colour=blue\n"
                                 "Port=\n"
                                 "BindAddr=1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4 5.5.5.5 6.6.6.6 7.7.7.7 "
                                 "8.8.8.8 9.9.9.9 10.10.10.10 11.11.11.11 12.12.12.12\n"
                                 "LogLevel=3\n");
  TDnsOption o(data);
  std::vector<std::string> errors;
  ASSERT_TRUE(o.ReadOption(path, errors));
  EXPECT_EQ(o.Resolve, 1);  // 2 is no valid value
  EXPECT_EQ(o.Port, 53);    // no value keeps the setting
  // Twelve addresses are given and ten are kept, in their order, so the last one is 10.10.10.10.
  ASSERT_EQ(o.BindAddr.size(), 10u);
  EXPECT_EQ(o.BindAddr[9], "10.10.10.10");
  EXPECT_EQ(o.BindCount, 10);
  EXPECT_EQ(o.LogLevel, 3);
  // Only the unknown key is reported. The invalid Resolve, the empty Port and the two surplus
  // addresses are passed over in silence. ReadOption still returns true, since the file itself
  // could be read.
  EXPECT_EQ(errors, (std::vector<std::string>{"Syntax Error [" + path + ":Colour=blue]"}));

  // An empty BindAddr empties the list.
  std::ofstream(path, std::ios::app) << "BindAddr=\n";
  errors.clear();
  // The file now has two BindAddr lines. The later one wins, so the ten addresses read before it
  // are gone.
  ASSERT_TRUE(o.ReadOption(path, errors));
  EXPECT_TRUE(o.BindAddr.empty());
  EXPECT_EQ(o.BindCount, 0);
}

TEST_F(DnsOptionTest, WrittenSettingsReadBackTheSame) {
  TDnsOption o(data);
  o.DnsDir = "/srv/my zones/";
  o.LogLevel = 4;
  o.ClientMode = 1;
  o.BindAddr = {"127.0.0.1", "127.0.0.2"};
  // The count is a separate field, so code that fills the list by hand sets it to match.
  o.BindCount = 2;
  o.Resolve = 1;
  o.Port = 5353;
  const std::string path = data + "dns.conf";
  ASSERT_TRUE(o.WriteOption(path));
  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  // getline removes the line feed only; the "\r" left over shows that lines are written with CR
  // LF.
  EXPECT_EQ(first, "DnsDir=\"/srv/my zones/\"\r");
  // Built with another data directory, so equal folders can only have come from the file and not
  // from matching defaults.
  TDnsOption back("/elsewhere/");
  std::vector<std::string> errors;
  ASSERT_TRUE(back.ReadOption(path, errors));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(back.DnsDir, o.DnsDir);
  EXPECT_EQ(back.DnsLogDir, o.DnsLogDir);
  EXPECT_EQ(back.LogLevel, 4);
  EXPECT_EQ(back.LogType, 0);
  EXPECT_EQ(back.ClientMode, 1);
  EXPECT_EQ(back.BindAddr, o.BindAddr);
  EXPECT_EQ(back.Resolve, 1);
  EXPECT_EQ(back.Port, 5353);
}

TEST_F(DnsOptionTest, ServerSettingsAreReadAndWrittenOnlyWhenSet) {
  const std::string path = Write("dns.conf",
                                 "threads=8\n"
                                 "CacheSize=500000\n"
                                 "RateLimit=0\n"
                                 "RecursionHosts=192.168.0.0/16 10.0.0.1-10.0.0.9 nonsense\n");
  TDnsOption o(data);
  std::vector<std::string> errors;
  ASSERT_TRUE(o.ReadOption(path, errors));
  EXPECT_EQ(o.Threads, 8);
  EXPECT_EQ(o.CacheSize, 500000);
  EXPECT_EQ(o.RateLimit, 0);
  // The bad entry is dropped and the two good ones stay. The one error checked below has to name
  // the key.
  EXPECT_EQ(o.RecursionHosts, (std::vector<std::string>{"192.168.0.0/16", "10.0.0.1-10.0.0.9"}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("RecursionHosts="), std::string::npos);
  // Out of range: as many threads as allowed, a cache of at least the minimum.
  Write("dns.conf", "Threads=1000\nCacheSize=5\nRateLimit=-3\n");
  // Values out of range are moved to the nearest limit: 1000 threads become kMaxThreads, a cache
  // of 5 becomes kMinCacheSize, and a rate of -3 becomes 0.
  ASSERT_TRUE(o.ReadOption(path, errors));
  EXPECT_EQ(o.Threads, TDnsOption::kMaxThreads);
  EXPECT_EQ(o.CacheSize, TDnsOption::kMinCacheSize);
  EXPECT_EQ(o.RateLimit, 0);

  // Written back only when they differ from their defaults.
  TDnsOption plain(data);
  ASSERT_TRUE(plain.WriteOption(path));
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("Threads"), std::string::npos);
  EXPECT_EQ(text.find("RecursionHosts"), std::string::npos);
  o.Threads = 2;
  ASSERT_TRUE(o.WriteOption(path));
  // Starts from the defaults, so the settings that differ from them can only be right if they were
  // written.
  TDnsOption back(data);
  ASSERT_TRUE(back.ReadOption(path, errors));
  EXPECT_EQ(back.Threads, 2);
  EXPECT_EQ(back.CacheSize, TDnsOption::kMinCacheSize);
  EXPECT_EQ(back.RateLimit, 0);
  EXPECT_EQ(back.RecursionHosts, o.RecursionHosts);
}

// A file of the original format, or with later keys it held even at their
// defaults, is written back byte for byte.
TEST_F(DnsOptionTest, RewriteKeepsTheFile) {
  const std::string original = "DnsDir=\"" + data + "\"\r\nDnsLogDir=\"" + data +
                               "log/\"\r\nLogLevel=2\r\nLogType=0\r\nClientMode=0\r\n"
                               "BindAddr=127.0.0.1\r\nResolve=0\r\nPort=53\r\n";
  // The second text adds two later keys. The object that read the file also writes it, so it must
  // remember that these lines were there; the values alone would leave them out.
  for (const std::string& text : {original, original + "Threads=4\r\nRateLimit=100\r\n"}) {
    const std::string path = Write("dns.conf", text);
    TDnsOption o(data);
    std::vector<TConfProblem> problems;
    ASSERT_TRUE(o.ReadOption(path, problems));
    EXPECT_TRUE(problems.empty());
    ASSERT_TRUE(o.WriteOption(path));
    // Opened in binary mode so that the CR LF line ends are compared as they are stored.
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              text);
  }
}

using CaptureScreen = testing::TKeptScreen;

// The service under test logs to a screen the test reads.
class DnsServiceTest : public DnsDir {
 protected:
  // dns.conf listening on 127.0.0.1 (and `more` addresses) at `port`.
  std::string ListenConf(int port, const std::string& more = "") {
    return Write("dns.conf", "BindAddr=127.0.0.1" + more + "\nPort=" + std::to_string(port) + "\n");
  }

  // The log holds the addresses of the other two members. They must be declared before it, so that
  // they are built first and destroyed last.
  TLifetime life;
  CaptureScreen screen;
  TLog log{&life, &screen};
};

// Passing no registry gives a service without listeners or outgoing questions. What it can still
// answer comes from the root hints loaded in the constructor.
TEST_F(DnsServiceTest, LoadsRootHintsAndAnswersFromTheCacheOnly) {
  fs::create_directories(dir / "zones");
  Write("zones/named.ca",
        ".\t3600000\tIN\tNS\ta.root.test.\n"
        "a.root.test.\t3600000\tA\t127.0.0.10\n");
  const std::string conf = Write("dns.conf", "DnsDir=" + data +
                                                 "zones\n"
                                                 "DnsLogDir=" +
                                                 data +
                                                 "logs/here\nDnssecValidation=0\n"
                                                 "LogLevel=4\n"
                                                 "Bogus\n");
  TDns dns(&life, &log, nullptr, conf, data);
  // Both levels, "logs" and "here", were missing and were created by the constructor. The log's
  // base path adds "dns" to this folder, which gives dns.log.
  EXPECT_TRUE(fs::is_directory(dir / "logs/here"));
  EXPECT_EQ(dns.Log->BasePath(), data + "logs/here/dns");
  EXPECT_TRUE(screen.Has("DNS-SERVER ERROR Syntax Error [" + conf + ":Bogus]"));

  std::vector<int32_t> ttls;
  std::vector<uint32_t> values;
  std::vector<std::string> names;
  // Lookup returns the number of records found and fills the lists in step, so index 0 of each
  // belongs to the same record.
  ASSERT_EQ(dns.Lookup(1, ".", ttls, values, names, kTypeNs), 1);
  EXPECT_EQ(names[0], "a.root.test.");
  EXPECT_EQ(ttls[0], 3600000);
  // The name is given without the final dot and still finds the record stored with one.
  ASSERT_EQ(dns.Lookup(1, "a.root.test", ttls, values, names, kTypeA), 1);
  EXPECT_EQ(values[0], htonl(0x7F00000A));
  // Nothing else resolves without a registry to send questions from.
  EXPECT_EQ(dns.Lookup(1, "www.example.test", ttls, values, names, kTypeA), 0);
  std::unique_ptr<TDnsPacket> answer;
  EXPECT_FALSE(dns.AskServer(1, TAddress::V4(htonl(0x7F00000A)), answer, kClassIn, kTypeA, "x."));
  EXPECT_TRUE(fs::exists(data + "logs/here/dns.log"));
}

// A service starts in '/': relative folders of dns.conf lie in the data
// directory, wherever the program was started from.
TEST_F(DnsServiceTest, RelativeFoldersAreInTheDataDirectory) {
  fs::create_directories(dir / "zones");
  Write("zones/named.ca",
        ".\t3600000\tIN\tNS\ta.root.test.\r\na.root.test.\t3600000\tA\t127.0.0.10\r\n");
  // CP932 comment and CR LF, as stored.
  const std::string conf = Write(
      "dns.conf", "DnsDir=\"zones\"\r\nDnsLogDir=\"\x83\x8d\x83\x4f\"\r\nDnssecValidation=0\r\n");
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path started = fs::current_path();
  // A folder resolved against the current directory would now end up in `elsewhere`, where the
  // check at the end finds it.
  fs::current_path(elsewhere);
  {
    TDns dns(&life, &log, nullptr, conf, data);
    EXPECT_EQ(dns.Option.DnsDir, data + "zones/");
    // The folder name keeps its CP932 bytes in the path; it isn't converted to UTF-8.
    EXPECT_EQ(dns.Log->BasePath(), data + "\x83\x8d\x83\x4f/dns");
    std::vector<int32_t> ttls;
    std::vector<uint32_t> values;
    std::vector<std::string> names;
    EXPECT_EQ(dns.Lookup(1, ".", ttls, values, names, kTypeNs), 1);
  }
  // The checks in the block above are EXPECTs, which don't return, so this line is reached even
  // when one fails. The current directory belongs to the whole process, and later tests would
  // otherwise start in a removed folder.
  fs::current_path(started);
  EXPECT_TRUE(fs::is_directory(data + "\x83\x8d\x83\x4f"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The mail engine's lookups see the office's names before any server is
// asked; a lookup of a name outside them is left to the resolver.
TEST_F(DnsServiceTest, LookupsOfTheMachineGetTheLocalNames) {
  fs::create_directories(dir / "zones");
  Write("zones/office.lan", "www A 192.168.1.10\nwww TXT \"hello\"\n@ MX 10 www\n");
  Write("dns.conf", "LogLevel=2\n");
  TDns dns(&life, &log, nullptr, data + "dns.conf", data);
  std::vector<int32_t> ttls;
  std::vector<uint32_t> values;
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> bytes;
  TDnsSecurity security = TDnsSecurity::Unchecked;
  // The answer refers to the lists above, so each Lookup leaves its results in them.
  const TDnsAnswer answer{ttls, values, names, bytes, &security};
  // The name matches in spite of its capitals.
  ASSERT_EQ(dns.Lookup(0, "WWW.office.lan", kTypeA, answer, true), 1);
  EXPECT_EQ(values[0], inet_addr("192.168.1.10"));
  // The status has to be set by the lookup, as it started out as Unchecked.
  EXPECT_EQ(security, TDnsSecurity::Insecure);
  ASSERT_EQ(dns.Lookup(0, "office.lan.", kTypeMx, answer, true), 1);
  // For an MX record the value is the preference and the name is the mail host, completed from
  // "www".
  EXPECT_EQ(values[0], 10u);
  EXPECT_EQ(names[0], "www.office.lan.");
  ASSERT_EQ(dns.Lookup(0, "www.office.lan.", kTypeTxt, answer, true), 1);
  // TXT data keeps its wire form: a length byte, here 5, and then the characters.
  EXPECT_EQ(bytes[0], (std::vector<uint8_t>{5, 'h', 'e', 'l', 'l', 'o'}));
  // The name exists but has no AAAA record, so the count is 0. The next lookup asks for a name the
  // zone doesn't have and must give kNoSuchName, so the two cases stay distinct.
  EXPECT_EQ(dns.Lookup(0, "www.office.lan.", kTypeAaaa, answer, true), 0);
  EXPECT_EQ(dns.Lookup(0, "nothere.office.lan.", kTypeA, answer, true), TDns::kNoSuchName);
  EXPECT_TRUE(screen.Has("DNS-SERVER Local names (office: 3 names in 2 zones)"));
}

TEST_F(DnsServiceTest, MissingNamedCaIsReported) {
  TDns dns(&life, &log, nullptr, data + "dns.conf", data);
  EXPECT_EQ(dns.Option.Port, 53);
  EXPECT_TRUE(dns.Option.BindAddr.empty());
  // The log text is in CP932 while this source is in UTF-8, so the expected text is converted
  // before the comparison.
  const auto text = Utf8ToCp932("「named.ca」が見つかりません");
  ASSERT_TRUE(text);
  EXPECT_TRUE(screen.Has(*text));
  std::vector<int32_t> ttls;
  std::vector<uint32_t> values;
  std::vector<std::string> names;
  // The service is still built and can be asked without its root hints; it just finds nothing.
  EXPECT_EQ(dns.Lookup(1, "www.example.test", ttls, values, names, kTypeA), 0);
}

TEST_F(DnsServiceTest, WithARegistryListenersStartAndStopWithTheServer) {
  // TCP and UDP listen on the same number, so the port has to be free for both.
  const int port = test::UnusedPortForBoth();
  const std::string conf = ListenConf(port, " 192.0.2.1");
  // Declared outside the block so that it outlives the service, which holds a pointer to it.
  TSocketThreadBase registry;
  {
    TDns dns(&life, &log, &registry, conf, data);
    const std::string at = "[127.0.0.1:" + std::to_string(port);
    ASSERT_GE(screen.Lines().size(), 4u);
    EXPECT_TRUE(screen.Has("DNS-SERVER Started. " + at + "(TCP)]"));
    EXPECT_TRUE(screen.Has("DNS-SERVER Started. " + at + "(UDP)]"));
    // 192.0.2.1 is not an address of this machine.
    EXPECT_TRUE(screen.Has("DNS-SERVER Faild. [192.0.2.1:" + std::to_string(port) + "(TCP)]"));
    EXPECT_GT(dns.Running.Count(), 0);
    // This has to come before the closing brace, where the destructor waits for the listeners to
    // end.
    life.Stop();  // server stop: the service waits for its listeners
  }
}

// A TCP query on a new connection to the server: whether an answer came.
bool AnsweredOverTcp(int port) {
  const int fd = test::ConnectLoopback(port);
  if (fd == -1) return false;
  std::vector<uint8_t> labels;
  NameToLabels("www.example.test.", labels);
  // The header has id 0x1234, the flag for recursion and one question; the six zero bytes are the
  // other three counts. The lengths are given because the text contains zero bytes, at which a
  // plain literal would end.
  std::string query = std::string("\x12\x34\x01\x00\x00\x01", 6) + std::string(6, '\0');
  query.append(labels.begin(), labels.end());
  // Type 1 and class 1 ask for an A record in the Internet class.
  query += std::string("\x00\x01\x00\x01", 4);
  // DNS over TCP puts the length in front, high byte first. The query has 12 + 18 + 4 = 34 bytes,
  // so it begins with 0x00 0x22.
  const std::string framed = std::string{char(query.size() >> 8), char(query.size())} + query;
  // Reading the two length bytes of the reply is enough to know an answer came; a closed
  // connection gives fewer.
  const bool answered = test::SendAll(fd, framed) && test::ReadFor(fd, 2).size() == 2;
  close(fd);
  return answered;
}

// One address holds at most kTcpPerPeer TCP connections at once: the next
// is closed unanswered and logged once; a place set free is taken again.
TEST_F(DnsServiceTest, TcpConnectionsOfOneAddressAreBounded) {
  const int port = test::UnusedPortForBoth();
  const std::string conf = ListenConf(port);
  TSocketThreadBase registry;
  {
    TDns dns(&life, &log, &registry, conf, data);
    std::vector<int> held;
    for (int i = 0; i < TDnsServer::kTcpPerPeer; ++i) {
      held.push_back(test::ConnectLoopback(port));
      ASSERT_NE(held.back(), -1);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A connect succeeds as soon as the kernel has queued the connection, before the server has
    // counted it. Without this wait the next connection might still find a place.
    while (registry.SessionCount(TSocketThreadBase::TPool::kDns) < TDnsServer::kTcpPerPeer &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(registry.SessionCount(TSocketThreadBase::TPool::kDns), TDnsServer::kTcpPerPeer);
    EXPECT_FALSE(AnsweredOverTcp(port));
    EXPECT_FALSE(AnsweredOverTcp(port));
    // Two connections were refused above, but the line may appear only once.
    EXPECT_EQ(screen.Ending("DNS-SERVER ERROR Too many connections from [127.0.0.1] (16)"), 1);
    close(held.back());
    held.pop_back();
    // The server notices the closed connection some time later, so new ones are tried until one is
    // answered or the ten seconds from above are over.
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < until) answered = AnsweredOverTcp(port);
    EXPECT_TRUE(answered);
    for (int fd : held) close(fd);
    life.Stop();
  }
}

// The sockets of one start are there for the next; those it does not use
// are closed, and a UDP port another socket holds is not shared.
TEST(DnsSockets, KeptFromOneRoundToTheNext) {
  const int port = test::UnusedPortForBoth();
  TDnsSockets sockets;
  // The Get calls of one start stand between BeginRound and EndRound. EndRound closes the kept
  // sockets that weren't asked for in its round.
  sockets.BeginRound();
  const int tcp = sockets.Get("127.0.0.1", port, TTransport::Tcp, 0);
  const int udp0 = sockets.Get("127.0.0.1", port, TTransport::Udp, 0);
  // The last argument numbers the sockets that share one address and port, so 0 and 1 are two
  // separate UDP sockets.
  const int udp1 = sockets.Get("127.0.0.1", port, TTransport::Udp, 1);
  ASSERT_NE(tcp, -1);
  ASSERT_NE(udp0, -1);
  ASSERT_NE(udp1, -1);
  EXPECT_EQ(sockets.Get("192.0.2.1", port, TTransport::Udp, 0), -1);  // no address of this machine
  sockets.EndRound();
  sockets.BeginRound();
  EXPECT_EQ(sockets.Get("127.0.0.1", port, TTransport::Tcp, 0), tcp);
  EXPECT_EQ(sockets.Get("127.0.0.1", port, TTransport::Udp, 0), udp0);
  sockets.EndRound();  // the second UDP socket is not wanted any more
  // F_GETFD fails with -1 on a closed descriptor, which makes it a check for whether the socket is
  // still open.
  EXPECT_EQ(fcntl(udp1, F_GETFD), -1);
  EXPECT_NE(fcntl(udp0, F_GETFD), -1);

  // Another program's socket on a port: the port is not taken over.
  const int other = test::UnusedPortForBoth();
  const int held = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  // On Linux two sockets of one user can share a UDP port when both set this option. Setting it
  // here tests that Get detects the holder itself and doesn't depend on bind to fail.
  setsockopt(held, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(other));
  sa.sin_addr.s_addr = inet_addr("127.0.0.1");
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  sockets.BeginRound();
  EXPECT_EQ(sockets.Get("127.0.0.1", other, TTransport::Udp, 0), -1);
  close(held);
}

// Spread sockets share one client's datagrams among them; without, the
// kernel gives every datagram of one sender to the same socket.
TEST(DnsSockets, SpreadSharesOneSendersDatagrams) {
  const int port = test::UnusedPortForBoth();
  constexpr int kShares = 4;
  // With 400 datagrams spread at random over 4 sockets a share is 100 on average, with a standard
  // deviation of about 8.7. The limit of 40 below lies almost seven deviations lower.
  constexpr int kDatagrams = 400;
  TDnsSockets sockets;
  sockets.BeginRound();
  int handles[kShares];
  for (int i = 0; i < kShares; ++i) {
    handles[i] = sockets.Get("127.0.0.1", port, TTransport::Udp, i);
    ASSERT_NE(handles[i], -1);
  }
  // Called once, on the first handle, after all four sockets are bound to the port.
  ASSERT_TRUE(TDnsSockets::Spread(handles[0], kShares));
  // A single client socket keeps the sender's address and port the same for each datagram, the
  // case in which the kernel would otherwise choose one receiver for all.
  const int client = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = inet_addr("127.0.0.1");
  for (int i = 0; i < kDatagrams; ++i)
    sendto(client, "q", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int total = 0;
  for (int handle : handles) {
    int got = 0;
    char byte;
    while (recv(handle, &byte, 1, MSG_DONTWAIT) == 1) ++got;
    // A fair share is 100; fewer than 40 is all but impossible by chance.
    EXPECT_GE(got, 40);
    total += got;
  }
  // The shares must add up to the number sent, so no datagram was lost or delivered twice.
  EXPECT_EQ(total, kDatagrams);
  close(client);
}

}  // namespace
}  // namespace pelmar
