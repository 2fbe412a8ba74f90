// TDnsSockets: the bound sockets of the DNS listeners, kept apart from the
// listeners so that they can outlive one server start. A service that
// rebuilds its servers (a reload) hands the same TDnsSockets to the next
// DNS service: the sockets stay open all the while, queries that arrive
// in between wait in them, and the next listeners answer them.
//
//   BeginRound(): every socket held counts as unused.
//   Get(address, port, udp, index): the socket for that listener, kept
//     from before or bound now (UDP sockets with SO_REUSEPORT, so several
//     share one address and port; index tells them apart); -1 (errno set)
//     when it can't be bound. Marks it used.
//   EndRound(): closes every socket not used since BeginRound.
//   Destruction closes every socket.
// Any thread may call these; the listeners only borrow the handles.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace pelmar {

class TDnsSockets {
 public:
  TDnsSockets() = default;
  ~TDnsSockets();
  TDnsSockets(const TDnsSockets&) = delete;
  TDnsSockets& operator=(const TDnsSockets&) = delete;

  void BeginRound();
  int Get(const std::string& address, int port, bool udp, int index);
  void EndRound();

 private:
  struct TKept {
    std::string Address;
    int Port;
    bool Udp;
    int Index;
    int Handle;
    bool Used;
  };
  static int Bind(const std::string& address, int port, bool udp, bool share);

  std::mutex lock_;
  std::vector<TKept> kept_;
};

}  // namespace pelmar
