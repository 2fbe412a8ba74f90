// TSocketThread: the base of every listener, server session and client
// connection worker. Each runs on a thread of its own and supplies its
// protocol through ten hooks that the three bodies here (listener, session,
// client) call in a fixed order.
//
//   StartListen(transport, port, bindAddr): opens the listening socket and starts
//     the listener body. False when the socket can't be opened (it stays in
//     Socket) or the thread can't start; the caller then deletes the worker.
//   StartListen(socket): the same on a listening socket made elsewhere
//     (TSocket::Adopt); false when it is invalid or the thread can't start.
//   StartConnect(transport, host, timeout, port): opens the client socket, starts
//     its connect timer and the client body. False when the thread can't
//     start.
//   On success the worker belongs to its thread, which calls Cleanup and
//     deletes it at the end: the caller releases its std::unique_ptr.
//
// Listener body: OnListenStart, then while Life is alive: wait (at most 100 ms) for
// a connection or datagram; a datagram listener calls Step; KeepListening;
// Accept; the registry admits the session (its bound of sessions, and
// PeerLimit for the peer) or the listener hands the connection to TurnAway
// and closes it; NewSession gets the accepted socket and a session thread.
// Ends with OnListenEnd and Cleanup.
// Session body: OnConnect, then Step while Life is alive and Step says so;
// OnDisconnect once; Cleanup. A step that called Park leaves the thread
// and its worker slot, and its socket gives its receive buffer back when
// it holds nothing: the registry holds the worker until its wake (TWake)
// comes and a slot is free, and then the steps go on, on a thread of the
// pool again.
// Client body: waits (1 ms steps) for the connect, asking ConnectWait each
// step and ConnectTimeout once the connect timer fired; OnConnect and Step
// as a session; OnDisconnect while it returns true; Cleanup.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/lifetime.h"
#include "net/sessionlink.h"
#include "net/socket.h"
#include "net/socketthreadbase.h"

namespace pelmar {

class TSocketThreadBase;

class TSocketThread {
 public:
  enum : int { kIdle = 0, kListening = 1, kConnecting = 2, kInSession = 3, kEnding = 4 };
  static constexpr int kAcceptPollMs = 100;
  static constexpr int kConnectPollMs = 1;

  // Registers with `owner`; when that fails Life is stopped and no loop runs.
  explicit TSocketThread(TSocketThreadBase* owner);
  virtual ~TSocketThread();
  TSocketThread(const TSocketThread&) = delete;
  TSocketThread& operator=(const TSocketThread&) = delete;

  // A new worker of the same class for an accepted connection, sharing the
  // listener's settings (same Owner, log, engine, alive flag).
  virtual std::unique_ptr<TSocketThread> NewSession() = 0;
  // Last call of every body, on the worker's thread, before it is deleted.
  virtual void Cleanup() = 0;
  // While the connect is pending, about every millisecond; false ends it.
  virtual bool ConnectWait() { return true; }
  // Once the connect timer fired before the connection came up; true waits on.
  virtual bool ConnectTimeout() { return false; }
  // At the start of the dialogue; false skips it.
  virtual bool OnConnect() { return true; }
  // One protocol step (and the receive of a datagram listener); false ends.
  virtual bool Step() { return true; }
  // Sessions: once at the end. Clients: repeatedly while it returns true.
  virtual bool OnDisconnect() { return false; }
  virtual bool OnListenStart() { return true; }
  // Before each accept; false ends the listener.
  virtual bool KeepListening() { return true; }
  virtual void OnListenEnd() {}
  // Listeners: the sessions one peer address may hold at once (0: no bound).
  virtual int PeerLimit() const { return 0; }
  // Listeners: the leading bits of the IPv6 network whose addresses count
  // as one peer for PeerLimit.
  virtual int PeerGroupBits() const { return kPeerGroupV6Bits; }
  // Listeners: whether their sessions yield their place to newcomers while
  // they have not called KeepSession (see TSocketThreadBase::Admit).
  virtual bool SessionsYield() const { return false; }
  // Listeners: the bound of sessions theirs count against.
  virtual TSocketThreadBase::TPool Pool() const { return TSocketThreadBase::TPool::kMail; }
  // Listeners: a session of `peer` gave its place to a newcomer.
  virtual void Dropped(const TAddress& /*peer*/) {}
  // Listeners: a connection that is not admitted, on its non-blocking
  // handle, before the listener closes it (a refusal line, a log line).
  virtual void TurnAway(int /*handle*/, const TAddress& /*peer*/,
                        TSocketThreadBase::TAdmit /*why*/) {}

  // Sessions: from now on this session keeps its place (it yields no more).
  void KeepSession();
  // Sessions: moves this one into `pool` (TSocketThreadBase::Move), whose
  // slots it runs in from its next park on; its connection leaves the
  // registry's 300 socket slots. A session no registry admitted (one driven
  // by a transcript) has nothing to move: kAdmitted.
  TSocketThreadBase::TAdmit MoveSession(TSocketThreadBase::TPool pool, int bound,
                                        const std::string& account, int perAccount);
  // Sessions, from inside Step: once the step returns, the worker gives its
  // thread up until `wake` (or a stop of Life or `alive`) lets it go on.
  void Park(const TWake& wake, const TLifetime* alive);

  bool StartListen(TTransport transport, int port, const std::string& bindAddr);
  bool StartListen(std::unique_ptr<TSocket> socket);
  bool StartConnect(TTransport transport, const std::string& host, int timeout, int port);

  TLifetime Life;
  std::atomic<int> State{kIdle};
  TSocketThreadBase* Owner;
  std::unique_ptr<TSocket> Socket;

 private:
  friend class TSocketThreadBase;
  enum class TBody { kListener, kSession, kResume, kClient };
  // How a body left: the worker is done, or parked.
  enum class TLeave { kDone, kParked };
  bool Launch(TBody body);
  static void Run(TSocketThread* worker, TBody body);
  void ListenerBody();
  TLeave SessionBody(bool resumed);
  void ClientBody();
  TLeave Steps();

  bool parkAsked_ = false;
  TWake wake_;
  const TLifetime* parkAlive_ = nullptr;

  // A session counted in by Admit, released when the worker goes.
  bool admitted_ = false;
  TSocketThreadBase::TSessionId admittedId_ = 0;

  // The registry's, under its lock: whether the worker is counted in, the
  // slot it runs in (none while parked), the kind of slot it takes, and
  // whether its wake came while no slot was free.
  bool registered_ = false;
  TSocketThread** slot_ = nullptr;
  TSocketThreadBase::TPool pool_ = TSocketThreadBase::TPool::kMail;
  bool slotWait_ = false;
};

}  // namespace pelmar
