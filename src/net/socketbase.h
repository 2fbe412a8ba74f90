// TSocketBase: the registry of at most 300 live sockets of a running server,
// and the wake-up that ends every socket wait at once when the alive flags
// drop.
//
//   Register / Unregister: add or remove a socket; false when all 300 slots
//     are taken, when the socket is not registered, or once destruction
//     has begun.
//   Loosen: moves a registered socket out of the 300 slots; the registry
//     still knows it (Unregister, destruction) but no longer counts it
//     (the connection of a session whose bound is kept elsewhere, such as
//     a logged-in IMAP session's).
//   Wake: ends every current and later socket wait of this registry
//     early, so that operations see their cleared alive flag without
//     waiting out a polling interval. Called after clearing LIFE and by the
//     shutdown wait.
//   Destruction: closes the handles of sockets still registered and
//     detaches them (their owners still free the objects).
#pragma once

#include <array>
#include <atomic>
#include <unordered_set>

#include "foundation/lifetime.h"
#include "net/polllock.h"

namespace pelmar {

class TSocket;

class TSocketBase {
 public:
  static constexpr int kMaxSockets = 300;

  TSocketBase();
  virtual ~TSocketBase();
  TSocketBase(const TSocketBase&) = delete;
  TSocketBase& operator=(const TSocketBase&) = delete;

  bool Register(TSocket* socket);
  bool Unregister(TSocket* socket);
  bool Loosen(TSocket* socket);
  // Sockets in the 300 slots.
  int SocketCount() const;

  void Wake();
  bool Waking() const { return waking_.load(std::memory_order_relaxed) != 0; }
  // The descriptor socket waits poll for the wake-up (-1 when none).
  int WakeHandle() const { return wakeFd_; }

  // 1 from creation, 0 once destruction begins.
  TLifetime Enabled{false};

 private:
  mutable TPollLock lock_;  // guards Sockets; its waits end with Enabled
  std::array<TSocket*, kMaxSockets> Sockets{};
  std::unordered_set<TSocket*> loose_;  // guarded by lock_ as well
  int wakeFd_ = -1;
  std::atomic<int> waking_{0};
};

}  // namespace pelmar
