// TServerSession: the part the mail servers' listeners and session workers
// share. A server class derives from it and supplies the dialogue (Step and
// its commands); this base holds the engine, the line wrappers and the peer,
// keeps the worker in the engine's running-server count while it exists,
// names the peer and logs the connection, and ends the session. The line
// time-out also bounds each send: a peer that reads nothing for that long
// loses its session.
//
//   Start(listener, address, port, mode): starts `listener` (a new worker of
//     the server class) on one bind address for the engine (its
//     TMailServices::StartSmtp / StartPop3); false when the address can't
//     be bound. Its sessions run in that mode: on a TLS listener the
//     handshake comes before the dialogue, and a failed one ends the session. The engine counted
//     the listener in before the call; a listener that did not start is the engine's to count out
//     again.
//   NewSession: a worker of the same class (NewWorker), counted in.
//   PeerLimit / TurnAway: a peer address holds at most ConnectionsPerHost
//     sessions on one port; a connection past that (or past the registry's
//     bound of sessions) hears the class's BusyLine and is closed, logged at
//     level 3, and at level 1 the first time a peer reaches its bound.
//   Cleanup: the class's EndSession, then the worker is counted out (its
//     destruction counts it out when its thread never ran).
//   GreetingValues(date): the template values of a greeting line.
//   StartTls(): the server handshake of STARTTLS / STLS (and of a TLS
//     listener), bound by the line time-out and logged with the protocol
//     and cipher, or with the reason it failed; false ends the session.
//   FindCommand(table, kind): the first entry of a command table for the
//     kind, or nullptr.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/template.h"
#include "mail/mailoption.h"
#include "mail/mailservices.h"
#include "net/sessionline.h"
#include "net/socketthread.h"

namespace pelmar {

class TDns;
class TMail;
class TOneLog;

class TServerSession : public TSocketThread {
 public:
  // Longest peer host name kept.
  static constexpr size_t kMaxPeerHost = 1024;
  // Longest wait for room to send an answer that says the work of a
  // command is done (a stored message, deletions carried out): it goes out
  // during a stop too, or the client would take the work for undone.
  static constexpr int kFinalReplyMs = 5000;

  // `prefix` leads the server's log lines; `timeout` is its line time-out
  // option and `resolve` its peer-naming option.
  TServerSession(TMail& mail, const char* prefix, int TMailOption::*timeout,
                 int TMailOption::*resolve);
  ~TServerSession() override;

  static bool Start(std::unique_ptr<TServerSession> listener, const std::string& address, int port,
                    TListenMode mode = TListenMode::kPlain);

  std::unique_ptr<TSocketThread> NewSession() final;
  void Cleanup() final;
  bool KeepListening() final;
  int PeerLimit() const final;
  void TurnAway(int handle, uint32_t peer, TSocketThreadBase::TAdmit why) final;
  bool OnConnect() final;
  bool OnDisconnect() final;

 protected:
  // A new worker of the server's own class.
  virtual std::unique_ptr<TServerSession> NewWorker() = 0;
  // What the session gives back when it ends (open transaction, locks).
  virtual void EndSession() {}
  // The line a connection that is turned away hears before the close.
  virtual std::string BusyLine() const = 0;

  TTemplateValues GreetingValues(const std::string& date) const;

  TListenMode Mode() const { return mode_; }
  // A certificate is loaded: STARTTLS / STLS can be offered.
  bool TlsReady() const;
  // The connection runs under TLS.
  bool InTls() const;
  // The protocol and cipher of the connection; empty in clear.
  std::string TlsText() const;
  bool FromLoopback() const;
  bool StartTls();

  TMail& mail_;
  TDns* dns_;
  TOneLog* log_;
  std::atomic<int>* alive_;
  TSessionLine lines_;
  uint32_t PeerIp = 0;
  std::string PeerHost;
  std::string PeerText;

 private:
  void CountOut();

  int TMailOption::*resolve_;
  bool counted_ = false;
  TListenMode mode_ = TListenMode::kPlain;
};

template <class TEntry, size_t N, class TKind>
const TEntry* FindCommand(const TEntry (&table)[N], TKind kind) {
  for (const TEntry& entry : table) {
    if (entry.Kind == kind) return &entry;
  }
  return nullptr;
}

}  // namespace pelmar
