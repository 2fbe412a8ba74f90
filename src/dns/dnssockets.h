// TDnsSockets: the bound sockets of the DNS listeners, kept apart from the
// listeners so that they can outlive one server start. A service that
// rebuilds its servers (a reload) hands the same TDnsSockets to the next
// DNS service: the sockets stay open all the while, queries that arrive
// in between wait in them, and the next listeners answer them.
//
//   BeginRound(): every socket held counts as unused.
//   Get(address, port, transport, index): the socket for that listener, kept
//     from before or bound now (UDP sockets with SO_REUSEPORT, so several
//     share one address and port; index tells them apart); -1 (errno set)
//     when it can't be bound. Marks it used.
//   Spread(handle, shares): the datagrams for the address of the UDP
//     socket `handle` go to one of its first `shares` sockets at random,
//     each datagram on its own: a few busy clients keep every receiving
//     thread busy, where the kernel's choice by sender would give all of
//     one client's questions to one thread. False when the kernel refuses.
//   EndRound(): closes every socket not used since BeginRound (and drops
//     the questions parked for it).
//   Park(handle, from, query): keeps a UDP question a stopping service
//     could not answer, for the next one; false when kMaxParked wait.
//   TakeParked(): the questions parked, handed over once.
//   Destruction closes every socket.
// Any thread may call these; the listeners only borrow the handles.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net/transport.h"

namespace pelmar {

// A UDP question waiting for the next start: the socket it came in on, its
// sender and the message.
struct TDnsParked {
  int Handle;
  sockaddr_storage From;
  std::vector<uint8_t> Query;
};

class TDnsSockets {
 public:
  TDnsSockets() = default;
  ~TDnsSockets();
  TDnsSockets(const TDnsSockets&) = delete;
  TDnsSockets& operator=(const TDnsSockets&) = delete;

  static constexpr size_t kMaxParked = 4096;
  static constexpr int kReceiveBuffer = 4 << 20;

  void BeginRound();
  int Get(const std::string& address, int port, TTransport transport, int index);
  static bool Spread(int handle, int shares);
  void EndRound();
  bool Park(TDnsParked question);
  std::vector<TDnsParked> TakeParked();

 private:
  struct TKept {
    std::string Address;
    int Port;
    TTransport Transport;
    int Index;
    int Handle;
    bool Used;
  };
  static int Bind(const std::string& address, int port, TTransport transport, bool share);

  std::mutex lock_;
  std::vector<TKept> kept_;
  std::vector<TDnsParked> parked_;
};

}  // namespace pelmar
