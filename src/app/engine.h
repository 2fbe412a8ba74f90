// TEngine: the running servers of one start: the connection-thread registry,
// the DNS service and the mail engine, created and destroyed in their fixed
// order around the server-alive flag LIFE.
//
//   ServerInit(start): sets LIFE to `start`, destroys the mail engine, the
//     DNS service and the registry that exist (each waits for its own
//     workers), and creates them anew: with a registry when starting, so
//     that they run, or without one, so that they only load their settings
//     (the stopped form). Never fails: problems are in the log.
//   Reload(): in the running form, builds the DNS service and the mail
//     engine anew from the settings files without a stop. The former mail
//     engine stops serving first (TMail::StopServing: no listener, queue or
//     auto-receive of the former settings runs once the new ones start),
//     then the former DNS service ends (it has a flag of its own) and the
//     new one starts on the kept sockets, then the new mail engine starts on
//     the kept listening sockets without a store recovery. LIFE stays 1: the
//     sessions of the former engine finish on its settings, and a thread of
//     its own destroys it once the last has ended. In the stopped form, a
//     start.
//   Listeners(): every listener the settings ask for (SMTP, POP3, DNS), as
//     the last start came out; empty in the stopped form.
//   Detach(): clears LIFE and hands over everything that exists, so that it
//     can be destroyed on another thread (its destruction waits for the
//     workers); the engine is empty until the next ServerInit.
//   Destruction: stops (LIFE 0) and destroys everything.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "dns/localviews.h"
#include "foundation/lifetime.h"
#include "mail/mailservices.h"
#include "net/listenerstate.h"

namespace pelmar {

class TDns;
class TDnsSockets;
class TLog;
class TMail;
struct TMailRun;
class TSocketThreadBase;

// The objects of one start. Destruction ends them in their order: the mail
// engine first, since its queue and auto-receive workers still resolve
// names through the DNS service until they have ended.
struct TEngineParts {
  ~TEngineParts();
  std::unique_ptr<TSocketThreadBase> Registry;
  // What the mail engines of the running form share (none when stopped).
  std::unique_ptr<TMailRun> Run;
  // The DNS service's own alive flag: a reload ends the service while the
  // mail sessions run on.
  TLifetime DnsLife{false};
  std::shared_ptr<TDns> Dns;
  std::unique_ptr<TMail> Mail;
  // The ends of the former mail engines of reloads, each waiting for the
  // engine's last session.
  std::vector<std::future<void>> Former;
};

extern const char kProductName[];
extern const char kVersion[];

class TEngine {
 public:
  // `life`, `log`, `services` and `dnsSockets` are not owned; `dataDir`
  // ends in '/'. With `dnsSockets` the DNS listeners answer on the sockets
  // it keeps, from one start to the next.
  TEngine(TLifetime* life, TLog* log, std::string dataDir, const TMailServices* services,
          TDnsSockets* dnsSockets = nullptr);
  ~TEngine();
  TEngine(const TEngine&) = delete;
  TEngine& operator=(const TEngine&) = delete;

  void ServerInit(bool start);
  void Reload();
  std::unique_ptr<TEngineParts> Detach();
  // The mail engine of the current form, or none after destruction began.
  TMail* Mail() const { return parts_->Mail.get(); }
  TDns* Dns() const { return parts_->Dns.get(); }
  TListenerStates Listeners() const;

 private:
  void StartDns();
  void StartMail();
  // Hands the current mail engine to a thread that destroys it once its
  // sessions have ended.
  void RetireMail();

  TLifetime* life_;
  TLog* log_;
  std::string dataDir_;
  const TMailServices* services_;
  TDnsSockets* dnsSockets_;
  // The DNS server's local name files as last served: one an edit broke
  // keeps its former names through the next reload.
  TLocalFiles localFiles_;
  std::unique_ptr<TEngineParts> parts_;
};

}  // namespace pelmar
