// TListenSockets: the listening sockets of the mail servers, kept apart from
// the listeners so that they outlive one engine. A reload hands the same
// TListenSockets to the next engine: a port that stays in the settings stays
// open all the while, connections that arrive in between wait in its
// backlog, and the next listeners accept them.
//
//   BeginRound(): every socket held counts as unused.
//   Get(address, port): a handle of the listening socket for that address
//     and port (TSocket::Listen's address texts), kept from before or opened
//     now, and marks it used. The handle is a duplicate that the caller owns
//     and closes: a listener of a former engine that has not yet seen its
//     stop keeps accepting on its own handle, whatever becomes of the
//     others. -1 with the system's error in errno when it can't be opened.
//   EndRound(): closes every socket not used since BeginRound (those that
//     a listener still holds close with the listener's handle).
//   Destruction closes every socket held.
// Any thread may call these.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace pelmar {

class TListenSockets {
 public:
  TListenSockets() = default;
  ~TListenSockets();
  TListenSockets(const TListenSockets&) = delete;
  TListenSockets& operator=(const TListenSockets&) = delete;

  void BeginRound();
  int Get(const std::string& address, int port);
  void EndRound();

 private:
  struct TKept {
    std::string Address;
    int Port;
    int Handle;
    bool Used;
  };

  std::mutex lock_;
  std::vector<TKept> kept_;
};

}  // namespace pelmar
