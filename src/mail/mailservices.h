// The services the mail engine starts but that live in the layers above it:
// the SMTP, POP3 and IMAP listeners, the queue thread and the auto-receive
// scheduler. The program fills a `TMailServices` with what it has and hands
// it to the engine; a service left empty is simply not started.
//
//   StartSmtp / StartPop3 / StartImap(mail, address, port, mode): start one listener on
//     the address text and port, of the given kind; no error when it
//     listens, else the system's reason it could not. A started listener is
//     owned by the engine's worker registry from then on. The engine counts
//     the listener into `TMail::RunningServers()` before the call (and out
//     again when the call answers an error); the listener counts itself out
//     when it ends, and each listener counts its sessions in and out.
//   StartAutoMua(mail): reads the auto-receive account files of the data
//     directory, logs their messages, writes the accounts back and returns
//     the running scheduler, or none when there is no account.
//   StartQueue(mail): the running queue thread, or none when it can't start.
//   StartAcme(mail): the running ACME client (started only while AcmeNames
//     is set and the CA's terms are accepted), or none when it can't start.
//
// A `TMailWorker` (queue thread, auto-receive scheduler) is destroyed by the
// engine after its serving flag (TMail::Serving) was cleared; its destructor
// waits until its own delivery or fetch workers have ended.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace pelmar {

class TMail;

// The kinds of SMTP and POP3 listeners: in clear (STARTTLS or STLS offered
// when the engine has a certificate), TLS from the first byte, and SMTP
// submission (relaying only after AUTH).
enum class TListenMode { kPlain, kTls, kSubmission };
using TStartListener = std::function<std::error_code(TMail& mail, const std::string& address,
                                                     int port, TListenMode mode)>;

class TMailWorker {
 public:
  virtual ~TMailWorker() = default;
  // Asks for an immediate pass (queue processing, auto-receive); the worker
  // ignores it where its own rules say so (while a schedule exists).
  virtual void RequestPass() = 0;
  // A message was just committed to the queue as entry `base` (the queue
  // thread tries it at once where its rules allow).
  virtual void Queued(const std::string& /*base*/) {}
};

struct TMailServices {
  TStartListener StartSmtp;
  TStartListener StartPop3;
  TStartListener StartImap;
  std::function<std::unique_ptr<TMailWorker>(TMail& mail)> StartAutoMua;
  std::function<std::unique_ptr<TMailWorker>(TMail& mail)> StartQueue;
  std::function<std::unique_ptr<TMailWorker>(TMail& mail)> StartAcme;
};

}  // namespace pelmar
