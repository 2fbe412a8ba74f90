// The words about listeners: who holds a port (a socket of this test, found
// through /proc), and the failure line for each kind of reason.
#include "app/serviceports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace pelmar {
namespace {

// A socket of this process bound to a free port of 127.0.0.1.
class TBoundSocket {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname tells
  // which. Only a TCP socket is made to listen. A failure is recorded without ending the test, as
  // the fatal checks of GoogleTest can't be used in a constructor.
  explicit TBoundSocket(bool udp) : fd_(::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (!udp && ::listen(fd_, 1) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "no socket";
    port_ = ntohs(address.sin_port);
  }
  ~TBoundSocket() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  // Owned by this object and closed in the destructor, so a TBoundSocket must not be copied.
  int fd_;
  int port_ = 0;
};

// The expected holder text. The name is read from /proc because the kernel cuts it to 15
// characters, so it may differ from the name of the test program.
std::string Me() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name + " (process " + std::to_string(::getpid()) + ")";
}

TEST(ServicePorts, TheHolderOfAPortIsFoundOnItsAddressOrEveryAddress) {
  for (TTransport transport : {TTransport::Tcp, TTransport::Udp}) {
    const bool udp = transport == TTransport::Udp;
    const TTransport other = udp ? TTransport::Tcp : TTransport::Udp;
    TBoundSocket socket(udp);
    EXPECT_EQ(PortHolder("127.0.0.1", socket.Port(), transport), Me()) << udp;
    EXPECT_EQ(PortHolder("INADDR_ANY", socket.Port(), transport), Me()) << udp;
    // Another address, the other transport: not this socket.
    EXPECT_EQ(PortHolder("127.0.0.2", socket.Port(), transport), "") << udp;
    EXPECT_EQ(PortHolder("127.0.0.1", socket.Port(), other), "") << udp;
  }
}

TEST(ServicePorts, FailureLinesSayWhichAndWhy) {
  TBoundSocket socket(false);
  // The error number picks the ending: EADDRINUSE looks up the holder of the port, here the socket
  // above, and EACCES on port 53 adds the hint about low ports. With 0 the line ends after the
  // reason.
  const struct {
    TListenerState State;
    std::string Line;
  } cases[] = {
      {{"SMTP", "127.0.0.1", socket.Port(), TTransport::Tcp, EADDRINUSE, "Address already in use"},
       "can't listen on 127.0.0.1:" + std::to_string(socket.Port()) +
           " (SMTP, TCP): Address already in use; the port is held by " + Me()},
      {{"DNS", "127.0.0.1", 53, TTransport::Udp, EACCES, "Permission denied"},
       "can't listen on 127.0.0.1:53 (DNS, UDP): Permission denied; a port below 1024 needs root "
       "or the capability CAP_NET_BIND_SERVICE"},
      {{"POP3S", "192.0.2.1", 995, TTransport::Tcp, 0, "no usable TLS certificate"},
       "can't listen on 192.0.2.1:995 (POP3S, TCP): no usable TLS certificate"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureLine(c.State), c.Line);
  TListenerStates states;
  for (const auto& c : cases) states.push_back(c.State);
  // The only state that is listening: its error is 0 and its text is empty. The POP3S state has
  // error 0 too, but its text makes it count as down, which gives three.
  states.push_back({"SMTP", "127.0.0.1", 25, TTransport::Tcp, 0, ""});
  EXPECT_EQ(DownListeners(states).size(), 3u);
  EXPECT_EQ(ListeningText(states), "SMTP 127.0.0.1:25 (TCP)");
  EXPECT_EQ(ListeningText({}), "nothing");
}

}  // namespace
}  // namespace pelmar
