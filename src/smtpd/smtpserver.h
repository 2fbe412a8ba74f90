// `TSmtpServer`: the SMTP listener and its session workers.
//
// One listener per bind address accepts connections; each connection gets a
// session worker that runs the dialogue one line per `Step`: the greeting,
// then HELO/EHLO, MAIL, RCPT, DATA, RSET, NOOP, QUIT, STARTTLS and AUTH,
// each taken in the phases its row of the command table names. The
// dialogue reads and writes through the session's link (TSessionLink), so
// a transcript can drive it as well as a socket; every change of phase
// goes through SetPhase, which a tracer may watch (SetPhaseTrace).
// EHLO lists the extensions the session really has: PIPELINING, 8BITMIME,
// SIZE (with a limit set), STARTTLS (with a certificate, in clear) and AUTH
// (PLAIN and LOGIN only under TLS or from loopback, CRAM-MD5 always).
// Recipients are judged at RCPT (local users and aliases, relay permission
// by host list, an authenticated user or POP-before-SMTP; on the submission
// port only an authenticated user may relay); an alias that delivery would
// refuse is refused there, not after the data.
//
// STARTTLS starts the session over (no HELO, no envelope, no login kept);
// whatever the peer sent behind the command in clear is discarded, never
// executed. A failed AUTH is answered only after `AuthTimeOut` seconds,
// during which the session is parked (it holds no thread); after the
// third failure the session ends with 421. Until its client logged in or
// sent an accepted MAIL, a session gives its place to a newcomer when all
// are taken (TServerSession). The message text goes line
// by line into a temporary file, header lines rewritten by the engine's rules on the way; at the
// end of the data the engine stores one copy per recipient group, all or none, and only then the
// peer hears "250 OK".
//
//   StartSmtpServer(mail, address, port, mode): starts one listener for the
//     engine (its TMailServices::StartSmtp); the system's error when the
//     address can't be bound. Listeners and sessions are counted in the engine's
//     running-server count while they exist.
//
// A recipient past kMaxRcpts gets "452 Too many recipients"; a sender or
// recipient holding ";" (the separator of stored recipient lists) is
// refused with 501; a message whose header holds more than kMaxHops
// Received lines gets "554 Too many hops", which ends a mail loop between
// hosts with a return to its sender.
// Time: each command or data line must come whole within SmtpServerTimeOut
// (not only each gap between its bytes), and the data of a message must
// keep an average of kMinDataRate bytes a second once SmtpServerTimeOut
// has passed since DATA (a 10 MB message may take about 5.7 hours; a slow
// but honest line still gets through); a peer that falls behind loses its
// session as at a time-out. A peer address holds at most ConnectionsPerHost
// sessions; one more hears "421 <server> Too many connections, closing
// transmission channel" and is closed.
// Checks (TSessionChecks: mail filters, lists of bad sources, greylisting)
// are asked at the connection, HELO, MAIL and each RCPT, and over the
// received message at the end of its data (TReceivedMessage); a refusal at the
// connection is the greeting (554, then only QUIT; or 421 and the end), a
// later one the reply to its command. The end of the data writes one log
// line with what each filter did; a message they changed is stored from a
// file of its own, one they put in quarantine is held (THeldMail), one
// they discarded is answered 250 and stored nowhere.
// Failures are answered on the wire and logged: a temporary file that can't
// be made gives "451 Local Error", a failed write "450 ", a failed delivery
// "450 MailBox Error" with nothing stored; a receive failure ends the
// session without reply and drops the open transaction.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mail/serversession.h"
#include "smtpd/datachecks.h"
#include "smtpd/headerreplace.h"
#include "smtpd/rcpt.h"
#include "smtpd/sessionchecks.h"
#include "smtpd/smtpcommand.h"
#include "smtpd/transaction.h"

namespace pelmar {

class TMail;

std::error_code StartSmtpServer(TMail& mail, const std::string& address, int port,
                                TListenMode mode);

class TSmtpServer : public TServerSession {
 public:
  // kAuthPause: after a failed AUTH, until its answer is due; kRefused:
  // the checks at the connection refused the peer, who may only QUIT.
  enum class TPhase : int {
    kGreeting = 0,
    kIdle = 1,
    kSender = 2,
    kData = 3,
    kAuthPause = 4,
    kRefused = 5
  };

  // Longest HELO argument kept.
  static constexpr size_t kMaxHelo = 65535;
  // Bytes a second the data of a message must keep up after its grace.
  static constexpr int kMinDataRate = 512;
  // Recipients one transaction takes; each costs memory and a local one a
  // stored copy, so a peer can't make either grow without end.
  static constexpr int kMaxRcpts = 1000;
  // A message that already passed more hosts than this is refused: it is
  // caught in a mail loop (two hosts forwarding it to each other).
  static constexpr int kMaxHops = 100;
  // Failed AUTH commands a session may make; the last one ends it.
  static constexpr int kMaxAuthFailures = 3;

  explicit TSmtpServer(TMail& mail);
  ~TSmtpServer() override;

  bool Step() override;

  // Called with the old and the new phase at every change of phase.
  using TPhaseTrace = std::function<void(TPhase from, TPhase to)>;
  void SetPhaseTrace(TPhaseTrace trace) { phaseTrace_ = std::move(trace); }
  static const char* PhaseName(TPhase phase);

  // The traced form of a command line: an AUTH line keeps only its verb.
  static std::string MaskSecret(std::string_view line);
  // The traced form of an answer to an AUTH challenge.
  static std::string MaskAnswer(std::string_view line);

 private:
  using THandler = bool (TSmtpServer::*)(std::string_view line, const std::string& arg);
  struct TCommandEntry {
    std::string_view Verb;     // matched by its length, ignoring case
    unsigned Phases;           // PhaseBit of each phase that takes it
    std::string_view Refusal;  // the reply in the other phases
    THandler Handler;
  };
  static const TCommandEntry kCommands[];

  std::unique_ptr<TServerSession> NewWorker() override;
  void EndSession() override;
  std::string BusyLine() const override;
  std::string StopLine() const override;

  bool Greet();
  bool Command(std::string_view line);
  bool Quit(std::string_view line, const std::string& arg);
  bool Noop(std::string_view line, const std::string& arg);
  bool Helo(std::string_view line, const std::string& arg);
  bool Ehlo(std::string_view line, const std::string& arg);
  bool StartTlsCommand(std::string_view line, const std::string& arg);
  bool Auth(std::string_view line, const std::string& arg);
  bool Mail(std::string_view line, const std::string& arg);
  bool Rcpt(std::string_view line, const std::string& arg);
  bool Data(std::string_view line, const std::string& arg);
  bool Rset(std::string_view line, const std::string& arg);

  bool AcceptRcpt(const std::string& address);
  bool RelayPermitted(const std::string& address);
  bool TakeHelo(const std::string& arg);
  bool StartTlsOffered() const;
  bool PlainAuthAllowed() const;
  bool AuthFailed(const std::string& user);
  bool EndAuthPause();
  // A source blocked for failed logins: 421 and the end of the session.
  bool RefuseGuesser();
  bool DataLine(std::string_view raw);
  bool EndOfData();
  bool Refused(std::string_view line);
  bool RefuseWith(const std::string& reply);
  // The one log line of a message the filters saw.
  void LogFilters(TDataVerdict verdict, const std::string& summary);
  bool StoreLine(std::string line);
  bool WriteFailed();

  bool Reply(std::string_view text);
  TSessionFacts Facts() const;
  // The one place the phase changes; back to idle (or to the greeting)
  // ends the open transaction.
  void SetPhase(TPhase phase);

  TPhase phase_ = TPhase::kGreeting;
  TPhaseTrace phaseTrace_;
  std::string HeloName;
  bool Extended = false;  // the client greeted with EHLO
  std::string ConnectDate;
  // From an accepted MAIL to the end of its data, RSET or the session.
  std::optional<TSmtpTransaction> transaction_;
  bool SizeCheck = false;
  std::string AuthUser;  // the user who authenticated; empty until then
  int authFailures_ = 0;

  std::string authMechanism_;
  std::string queueId_;  // of the open transaction

  THeaderRewriter rewriter_;
  // The checks of the dialogue and of the received data (mail authentication, filters).
  TSessionChecks sessionChecks_;
  TDataChecks dataChecks_;
  bool previousCrLf_ = true;  // the line before ended with CR LF
};

}  // namespace pelmar
