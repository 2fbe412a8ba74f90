// `TPop3Server`: the POP3 listener and its session workers.
//
// One listener per bind address accepts connections; each connection gets a
// session worker that handles one command per `Step`: the greeting (with an
// APOP timestamp when APOP is on), login by USER/PASS or APOP, then STAT,
// LIST, UIDL, RETR, TOP, DELE, NOOP, RSET, QUIT and the password change
// CHPS. A login takes the mailbox's LOGIN file (one session per mailbox),
// lists its ready messages once and records the login for POP-before-SMTP;
// deletions are only marked and carried out at QUIT. A failed login is
// answered only after `AuthTimeOut` seconds, during which the session is
// parked (it holds no thread), and the session then ends.
// CAPA lists what the session offers; STLS (with a certificate, in clear)
// starts TLS and forgets whatever the client sent behind it; with
// Pop3TlsLogin set USER, PASS and APOP are refused until TLS runs.
//
//   StartPop3Server(mail, address, port): starts one listener for the
//     engine (its TMailServices::StartPop3); the system's error when the
//     address can't be bound. Listeners and sessions are counted in the engine's
//     running-server count while they exist.
//
// Each command is taken in the phases its row of the command table names;
// the dialogue reads and writes through the session's link (TSessionLink),
// so a transcript can drive it as well as a socket, and every change of
// phase goes through SetPhase, which a tracer may watch (SetPhaseTrace).
//
// Failures are answered on the wire and logged; a receive or send failure
// ends the session at once, discarding the deletion marks and releasing the
// LOGIN file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/serversession.h"
#include "pop3d/pop3command.h"
#include "store/mailbox.h"

namespace pelmar {

class TMail;

std::error_code StartPop3Server(TMail& mail, const std::string& address, int port,
                                TListenMode mode);

class TPop3Server : public TServerSession {
 public:
  enum class TPhase : int {
    kGreeting = 0,
    kAuthorization = 1,
    kUserGiven = 2,
    kTransaction = 3,
    kLoginFailed = 4,
  };

  // Outgoing text is collected up to this size before it is sent.
  static constexpr size_t kSendBuffer = 64 * 1024;

  explicit TPop3Server(TMail& mail);
  ~TPop3Server() override;

  bool Step() override;
  TPhase Phase() const { return phase_; }

  // Called with the old and the new phase at every change of phase.
  using TPhaseTrace = std::function<void(TPhase from, TPhase to)>;
  void SetPhaseTrace(TPhaseTrace trace) { phaseTrace_ = std::move(trace); }
  static const char* PhaseName(TPhase phase);

 private:
  struct TCommandEntry;
  using THandler = bool (TPop3Server::*)(const TCommandEntry& command, const TPop3Args& args);
  struct TCommandEntry {
    std::string_view Verb;  // matched by its length, ignoring case
    std::string_view Name;  // the command's name in replies
    unsigned Phases;        // PhaseBit of each phase that takes it
    THandler Handler;
  };
  static const TCommandEntry kCommands[];

  std::unique_ptr<TServerSession> NewWorker() override;
  void EndSession() override;
  std::string BusyLine() const override;
  std::string StopLine() const override;

  bool Greet();
  bool WaitAfterFailure();
  bool Command(std::string_view line);
  bool Allowed(const TCommandEntry& entry) const;

  bool User(const TCommandEntry& command, const TPop3Args& args);
  bool Apop(const TCommandEntry& command, const TPop3Args& args);
  bool Pass(const TCommandEntry& command, const TPop3Args& args);
  bool Quit(const TCommandEntry& command, const TPop3Args& args);
  bool Stat(const TCommandEntry& command, const TPop3Args& args);
  bool List(const TCommandEntry& command, const TPop3Args& args);
  bool Uidl(const TCommandEntry& command, const TPop3Args& args);
  bool Retr(const TCommandEntry& command, const TPop3Args& args);
  bool Top(const TCommandEntry& command, const TPop3Args& args);
  bool Dele(const TCommandEntry& command, const TPop3Args& args);
  bool Noop(const TCommandEntry& command, const TPop3Args& args);
  bool Rset(const TCommandEntry& command, const TPop3Args& args);
  bool Chps(const TCommandEntry& command, const TPop3Args& args);
  bool Capa(const TCommandEntry& command, const TPop3Args& args);
  bool Stls(const TCommandEntry& command, const TPop3Args& args);

  bool StlsOffered() const;
  // USER/PASS and APOP may not be used yet: TLS is required and not running.
  bool LoginNeedsTls() const;
  bool Login(bool accepted);
  bool LoginFailed();
  bool ListAll(bool uidl);
  bool SendListed(size_t index, int bodyLines);
  // The listed, unmarked message of number n: its index, or -1.
  int Listed(int n) const;
  bool NoSuchMessage(int n);
  bool TooFew(const TCommandEntry& command);
  bool ListOne(const TPop3Args& args, bool uidl);
  bool Unknown(const std::string& name);
  std::string SignOffText() const;
  bool SignOff();
  void Recount();
  void ReleaseLogin();

  bool Reply(std::string_view text);
  // Queues a line (with CR LF) for sending; Flush sends what is queued.
  bool SendText(std::string_view text);
  bool Flush();
  void SetPhase(TPhase phase);

  TPhase phase_ = TPhase::kGreeting;
  TPhaseTrace phaseTrace_;
  int logLevel_;
  std::string UserName;
  TOneBox* Box = nullptr;
  std::vector<TMList> MList;
  std::vector<char> Deleted;  // parallel to MList
  int LiveCount = 0;
  long long LiveSize = 0;
  std::chrono::steady_clock::time_point FailTime{};
  std::string GreetingDate;
  std::string ApopStamp;

  std::string out_;         // text queued by SendText
  bool loginHeld_ = false;  // this session made the box's LOGIN file
};

}  // namespace pelmar
