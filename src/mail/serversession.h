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
//     TMailServices::StartSmtp / StartPop3), on the socket the run keeps
//     for it (TListenSockets); the system's error when the address can't
//     be bound. Its sessions run in that mode: on a TLS listener the
//     handshake comes before the dialogue, and a failed one ends the session. The engine counted
//     the listener in before the call; a listener that did not start is the engine's to count out
//     again.
//   NewSession: a worker of the same class (NewWorker), counted in.
//   PeerLimit / TurnAway: a peer address (an IPv6 one with its network of
//     Ipv6PeerPrefix) holds at most ConnectionsPerHost sessions on one port; a connection past that
//     (or past the registry's bound of sessions) hears the class's BusyLine and is closed, logged
//     at level 3, and at level 1 the first time a peer reaches its bound.
//   SessionsYield / Dropped: when every session is taken, the oldest whose
//     client has not logged in or begun a transaction (KeepSession) is cut
//     off for the newcomer, logged at level 3.
//   Cleanup: the class's EndSession, then the worker is counted out (its
//     destruction counts it out when its thread never ran).
//   KeepListening / OnListenEnd: a listener ends when the servers stop or
//     its engine stops serving (TMail::StopServing, at a reload), and
//     counts itself out of the engine's listeners; its sessions go on.
//   OnDisconnect: when the servers stop, the session's client hears the
//     class's StopLine before the close, whatever the dialogue was doing.
//   RunDialogue(link): the whole session over `link` instead of the socket,
//     on the calling thread: the peer named from the link, the steps until
//     one ends the session (a Park goes on at once), the disconnect line
//     and EndSession. For driving a dialogue from a transcript.
//   GreetingValues(date): the template values of a greeting line.
//   StartTls(): the server handshake of STARTTLS / STLS (and of a TLS
//     listener), bound by kHandshakeSeconds (or the line time-out when that
//     is shorter) and logged with the protocol
//     and cipher, or with the reason it failed; false ends the session.
//   FindVerb(table, line): the first entry of a command table whose Verb
//     the line begins with (as many characters as the verb has, ignoring
//     case), or nullptr.
//   PhaseBit(phase): the bit of a phase in an entry's set of phases.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/conf.h"
#include "foundation/lifetime.h"
#include "foundation/template.h"
#include "mail/mailoption.h"
#include "mail/mailservices.h"
#include "net/sessionline.h"
#include "net/sessionlink.h"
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
  // Longest TLS handshake: a client that trickles it must not hold its
  // session for the whole line time-out.
  static constexpr int kHandshakeSeconds = 10;

  // `prefix` leads the server's log lines; `timeout` is its line time-out
  // option and `resolve` its peer-naming option.
  TServerSession(TMail& mail, const char* prefix, int TMailOption::*timeout,
                 int TMailOption::*resolve);
  ~TServerSession() override;

  static std::error_code Start(std::unique_ptr<TServerSession> listener, const std::string& address,
                               int port, TListenMode mode = TListenMode::kPlain);

  std::unique_ptr<TSocketThread> NewSession() final;
  void Cleanup() final;
  bool KeepListening() final;
  void OnListenEnd() final;
  int PeerLimit() const final;
  int PeerGroupBits() const final;
  bool SessionsYield() const final { return true; }
  void Dropped(const TAddress& peer) final;
  void TurnAway(int handle, const TAddress& peer, TSocketThreadBase::TAdmit why) final;
  bool OnConnect() final;
  bool OnDisconnect() final;

  void RunDialogue(std::unique_ptr<TSessionLink> link);

 protected:
  // A new worker of the server's own class.
  virtual std::unique_ptr<TServerSession> NewWorker() = 0;
  // What the session gives back when it ends (open transaction, locks).
  virtual void EndSession() {}
  // The line a connection that is turned away hears before the close.
  virtual std::string BusyLine() const = 0;
  // The line a session hears when the servers stop for good (a reload
  // leaves sessions be).
  virtual std::string StopLine() const = 0;

  TTemplateValues GreetingValues(const std::string& date) const;

  TListenMode Mode() const { return mode_; }
  // A certificate is loaded: STARTTLS / STLS can be offered.
  bool TlsReady() const;
  // The connection runs under TLS.
  bool InTls() const;
  // The protocol and cipher of the connection; empty in clear.
  std::string TlsText() const;
  bool FromLoopback() const;
  // The password of a user who may log in (a user's own mailbox whose
  // password is neither empty nor "no"), or none.
  std::optional<std::string> PasswordOf(const std::string& user) const;
  bool StartTls();
  // What the dialogue reads and writes; set from the start of the session.
  TSessionLink& Link() { return *link_; }

  TMail& mail_;
  TOneLog* log_;
  TLifetime* alive_;
  TSessionLine lines_;
  TAddress PeerIp;
  std::string PeerHost;
  std::string PeerText;

 private:
  void CountOut();
  // The start of every session: the peer named and logged, TLS on a TLS port.
  bool Begin();

  std::unique_ptr<TSessionLink> link_;
  bool tls_ = false;
  int TMailOption::*resolve_;
  bool counted_ = false;
  TListenMode mode_ = TListenMode::kPlain;
};

template <class TEntry, size_t N>
const TEntry* FindVerb(const TEntry (&table)[N], std::string_view line) {
  for (const TEntry& entry : table) {
    if (IsKey(line, entry.Verb)) return &entry;
  }
  return nullptr;
}

template <class TPhase>
constexpr unsigned PhaseBit(TPhase phase) {
  return 1u << static_cast<int>(phase);
}

}  // namespace pelmar
