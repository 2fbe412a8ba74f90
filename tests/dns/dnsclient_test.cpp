// The client against a UDP responder on loopback: forgeries are passed
// over, a silent server times out, a port nobody listens on fails at once.
#include "dns/dnsclient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../net/nethelpers.h"
#include "dns/dnspacket.h"
#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "foundation/logscreen.h"
#include "net/address.h"

namespace pelmar {
namespace {

TAddress Addr(const char* text) { return TAddress::Parse(text).value(); }

using CaptureScreen = testing::TKeptScreen;

// A UDP responder on 127.0.0.1: answers each query first with forgeries (a
// wrong id, then a wrong question), then with the real answer.
class Responder {
 public:
  explicit Responder(bool answer) : answer_(answer) {
    fd_ = test::BindLoopback(SOCK_DGRAM, port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  int Queries() const { return queries_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[1600];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      ++queries_;
      if (!answer_) continue;
      buf[2] |= 0x84;
      // answer: www.example. A 192.0.2.1 (pointer to the question name)
      const uint8_t rr[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 192, 0, 2, 1};
      std::vector<uint8_t> reply(buf, buf + n - 11);  // without the query's EDNS record
      reply[7] = 1;
      reply[11] = 0;
      reply.insert(reply.end(), rr, rr + sizeof rr);
      auto send = [&](const std::vector<uint8_t>& m) {
        sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      };
      std::vector<uint8_t> wrongId = reply;
      wrongId[1] ^= 0xFF;
      send(wrongId);
      std::vector<uint8_t> wrongName = reply;
      wrongName[13] = 'x';
      send(wrongName);
      send(reply);
    }
  }

  bool answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

class DnsClientTest : public ::testing::Test {
 protected:
  DnsClientTest() : logSink(&life, &screen, 1 << 30), log(&logSink, "/nonexistent-dir/dns", 4, 0) {}

  bool Ask(int port, int timeLimit, std::unique_ptr<TDnsPacket>& answer, bool tcp = false) {
    TDnsClient client(&life, log, 1);
    client.Port = port;
    client.TimeLimit = std::chrono::seconds(timeLimit);
    client.Tcp = tcp;
    return client.Ask(Addr("127.0.0.1"), kClassIn, kTypeA, "www.example.", answer);
  }

  TLifetime life;
  CaptureScreen screen;
  TLog logSink;
  TOneLog log;
};

TEST_F(DnsClientTest, TakesOnlyTheRealAnswer) {
  Responder responder(true);
  std::unique_ptr<TDnsPacket> answer;
  ASSERT_TRUE(Ask(responder.Port(), 3, answer));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->Answer.size(), 1u);
  EXPECT_EQ(answer->Answer[0].Name, "www.example.");
  EXPECT_EQ(answer->Answer[0].Data, (std::vector<uint8_t>{192, 0, 2, 1}));
}

TEST_F(DnsClientTest, SilentServerTimesOut) {
  Responder responder(false);
  std::unique_ptr<TDnsPacket> answer;
  EXPECT_FALSE(Ask(responder.Port(), 1, answer));
  EXPECT_FALSE(answer);
  EXPECT_EQ(responder.Queries(), 1);
  EXPECT_TRUE(screen.Has("DNS-CLIENT Connect TimeOut"));
}

TEST_F(DnsClientTest, PortNobodyListensOnFailsWithoutWaiting) {
  std::unique_ptr<TDnsPacket> answer;
  // The time limit would make it a time-out; the refusal comes first.
  EXPECT_FALSE(Ask(test::UnusedPort(SOCK_DGRAM), 60, answer));
  EXPECT_FALSE(screen.Has("DNS-CLIENT Connect TimeOut"));
}

TEST_F(DnsClientTest, StopEndsTheWait) {
  Responder responder(false);
  // Once the question is out, the server stops.
  std::thread stop([&] {
    while (responder.Queries() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    life.Stop();
  });
  std::unique_ptr<TDnsPacket> answer;
  EXPECT_FALSE(Ask(responder.Port(), 60, answer));
  stop.join();
  EXPECT_FALSE(screen.Has("DNS-CLIENT Connect TimeOut"));
}

}  // namespace
}  // namespace pelmar
