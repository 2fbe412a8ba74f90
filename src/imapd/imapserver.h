// `TImapServer`: the IMAP listener and its session workers.
//
// One listener per bind address and port (ImapBindAddr with ImapPort, and
// ImapsPort with TLS from the first byte) accepts connections; each gets a
// session worker that handles one command per Step. The users, passwords
// and mailboxes are those of POP3: a user's box is the INBOX, shared with
// POP3 and local delivery; the UIDs and flags live in the box's folder
// state (store/folderstate.h).
//
// Each command is taken in the phases its row of the command table names;
// the dialogue reads and writes through the session's link (TSessionLink),
// so a transcript can drive it as well as a socket, and every change of
// phase goes through SetPhase, which a tracer may watch (SetPhaseTrace).
//
// Login: LOGIN, or AUTHENTICATE with PLAIN, LOGIN or CRAM-MD5 (an initial
// response allowed). With ImapTlsLogin (the default) no password is taken
// before TLS except from a loopback address: CAPABILITY then says
// LOGINDISABLED. A failed login is answered after AuthTimeOut seconds,
// during which the session is parked (it holds no thread); the third one
// ends the session.
//
// Changes made by others (delivery, POP3, other IMAP sessions) reach the
// client after each command, and at once while it idles (IDLE).
//
//   StartImapServer(mail, address, port, mode): starts one listener for the
//     engine (its TMailServices::StartImap); the system's error when the
//     address can't be bound.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imapd/imapparser.h"
#include "imapd/imapsequence.h"
#include "mail/serversession.h"

namespace pelmar {

class TImapSelected;
class TMail;
class TOneBox;
struct TFolderMessage;

std::error_code StartImapServer(TMail& mail, const std::string& address, int port,
                                TListenMode mode);

class TImapServer : public TServerSession {
 public:
  enum class TPhase : int {
    kGreeting = 0,
    kNotAuthenticated = 1,
    kAuthenticated = 2,
    kSelected = 3,
    kAuthPause = 4,
    kLogout = 5,
    kIdle = 6,
  };

  // Outgoing text is collected up to this size before it is sent.
  static constexpr size_t kSendBuffer = 64 * 1024;
  // Failed logins one session may make.
  static constexpr int kMaxAuthFailures = 3;
  // A command's line or literal must come on within this many seconds;
  // between commands a session may wait ImapServerTimeOut (parked).
  static constexpr int kLineSeconds = 120;
  // IDLE ends after 30 minutes.
  static constexpr std::chrono::minutes kIdleTime{30};
  // The largest APPEND while Size sets no limit.
  static constexpr uint64_t kMaxAppend = 64ull << 20;

  explicit TImapServer(TMail& mail);
  ~TImapServer() override;

  bool Step() override;
  TPhase Phase() const { return phase_; }

  using TPhaseTrace = std::function<void(TPhase from, TPhase to)>;
  void SetPhaseTrace(TPhaseTrace trace) { phaseTrace_ = std::move(trace); }
  static const char* PhaseName(TPhase phase);

 private:
  // One command as the dialogue handles it.
  struct TCommand {
    std::string Tag;
    std::string Verb;  // upper case
    bool Uid = false;  // the UID form
    TImapParser& Args;
    // The completion to send with the tag ("OK ...", "NO ...", "BAD ...");
    // empty when the handler answered itself.
    std::string Result;
  };
  using THandler = bool (TImapServer::*)(TCommand& command);
  struct TCommandEntry {
    std::string_view Verb;
    unsigned Phases;
    THandler Handler;
    bool HasUidForm;
  };
  static const TCommandEntry kCommands[];

  std::unique_ptr<TServerSession> NewWorker() override;
  void EndSession() override;
  std::string BusyLine() const override;
  std::string StopLine() const override;

  bool Greet();
  bool EndAuthPause();
  // Parks the session until the client sends its next command; false when
  // it has been silent for too long (the session ends).
  bool AwaitCommand(bool& parked);
  void Park(const TWake& wake);
  bool IdleStep();
  void ParkIdle();
  bool Command(std::string_view line);
  const TCommandEntry* Find(std::string_view verb) const;
  uint64_t LiteralLimit(std::string_view firstLine) const;
  // The largest message APPEND takes: the Size setting, or kMaxAppend.
  uint64_t AppendLimit() const;

  // Any phase.
  bool Capability(TCommand& c);
  bool Noop(TCommand& c);
  bool Logout(TCommand& c);
  bool Id(TCommand& c);
  // Not authenticated.
  bool StartTlsCommand(TCommand& c);
  bool Login(TCommand& c);
  bool Authenticate(TCommand& c);
  // Authenticated.
  bool Enable(TCommand& c);
  bool Select(TCommand& c);
  bool Namespace(TCommand& c);
  bool Idle(TCommand& c);
  bool Create(TCommand& c);
  bool Delete(TCommand& c);
  bool Rename(TCommand& c);
  bool Subscribe(TCommand& c);
  bool List(TCommand& c);
  bool Status(TCommand& c);
  bool Append(TCommand& c);
  bool Copy(TCommand& c);
  // Selected.
  bool Close(TCommand& c);
  bool Unselect(TCommand& c);
  bool Expunge(TCommand& c);
  bool Search(TCommand& c);
  bool Sort(TCommand& c);
  bool Fetch(TCommand& c);
  bool Store(TCommand& c);

  std::string Capabilities() const;
  bool StartTlsOffered() const;
  // No password may be taken yet: TLS is required and not running.
  bool LoginNeedsTls() const;
  bool LoggedIn(TCommand& c, const std::string& user);
  // False (c.Result set) when the user holds all the sessions it may from
  // this address, or all IMAP sessions run.
  bool TakeImapPlace(TCommand& c, const std::string& user);
  bool LoginFailed(TCommand& c, const std::string& user);
  // The folder of that name for the user, or null.
  TOneBox* FolderNamed(const std::string& name) const;
  // A mailbox argument in UTF-8; none (c.Result set) when it is missing or
  // not a valid name.
  std::optional<std::string> MailboxArg(TCommand& c, bool forCreate = false);
  std::string WireName(const std::string& name) const;
  // The STATUS items of a folder: "MESSAGES 3 UIDNEXT 4 ...".
  std::string StatusItems(TOneBox& box, const std::vector<std::string>& items) const;
  // The special-use attribute of a folder name, or "".
  static const char* SpecialUse(const std::string& name);
  void MakeDefaultFolders();
  void Deselect();
  // Removes the messages marked \Deleted (of `uids` only, when given);
  // false when POP3 holds the box or the removal failed (c.Result set).
  bool ExpungeDeleted(TCommand& c, const std::vector<uint32_t>* uids, bool report);
  // The UIDs a sequence set (or UID set, or "$", the saved search result)
  // names in the client's view; `set` gets the set as given ("$" its UIDs).
  std::optional<std::vector<uint32_t>> SetUids(TCommand& c, TSequenceSet* set = nullptr);
  // A FETCH or STORE modifier list "(CHANGEDSINCE n ...)"; false with
  // c.Result set for one that is malformed or not allowed here.
  struct TModifiers {
    std::optional<uint64_t> ChangedSince;
    std::optional<uint64_t> UnchangedSince;
    bool Vanished = false;
  };
  bool ParseModifiers(TCommand& c, bool store, TModifiers& out);
  // The SELECT parameters (CONDSTORE) and (QRESYNC (...)); after the
  // usual responses, what QRESYNC tells of the changes since.
  struct TResync {
    uint32_t Validity = 0;
    uint64_t ModSeq = 0;
    std::optional<TSequenceSet> Known;
  };
  bool ParseSelectParams(TCommand& c, std::optional<TResync>& resync);
  void Resync(const TResync& resync);
  // The messages of `uids` changed after `modseq`, as FETCH responses of
  // their UID, FLAGS and MODSEQ.
  void ReportChanged(const std::vector<uint32_t>& uids, uint64_t modseq);
  // Names and strings in UTF-8 (UTF8=ACCEPT or IMAP4rev2 enabled).
  bool Utf8() const { return enabled_.Utf8 || enabled_.Rev2; }
  // "CHARSET name" before search keys, when given (`required`: always
  // there, as SORT has it without the word); none with c.Result set when
  // it is malformed or a charset we can't search in.
  std::optional<std::string> SearchCharset(TCommand& c, bool required);
  // The sequence numbers of the messages of the selected folder that the
  // rest of the command's keys find; false with c.Result set when the
  // keys are malformed. `modseq` gets the highest modseq among them.
  bool FindMessages(TCommand& c, std::string_view charset, std::vector<uint32_t>& found,
                    bool& usesModSeq);
  // Sends the changes of the selected folder to the client.
  void Updates(bool expunges);

  // Queues a response (CR LF added); Flush sends what is queued.
  bool Send(std::string_view text);
  bool Untagged(std::string_view text) { return Send("* " + std::string(text)); }
  bool Flush();
  void SetPhase(TPhase phase);

  TPhase phase_ = TPhase::kGreeting;
  TPhaseTrace phaseTrace_;
  int logLevel_;
  std::string user_;
  TOneBox* box_ = nullptr;  // the user's INBOX
  std::unique_ptr<TImapSelected> selected_;
  int authFailures_ = 0;
  std::string pausedTag_;  // the LOGIN / AUTHENTICATE answered after the pause
  std::string idleTag_;
  TPhase idleFrom_ = TPhase::kAuthenticated;
  std::chrono::steady_clock::time_point idleUntil_{};
  // Parked for the next command since then.
  std::optional<std::chrono::steady_clock::time_point> waitingSince_;
  std::string out_;
  // What the client switched on, by ENABLE or (CONDSTORE) by a command
  // that uses it.
  struct TEnabled {
    bool CondStore = false;
    bool QResync = false;
    bool Utf8 = false;
    bool Rev2 = false;
  };
  TEnabled enabled_;
  // The result SEARCH RETURN (SAVE) keeps for "$": UIDs, ascending.
  std::vector<uint32_t> saved_;
};

}  // namespace pelmar
