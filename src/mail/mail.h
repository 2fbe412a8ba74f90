// TMail: the mail engine. One object holds the mail side together: the
// options of "mail.conf", the boxes (every user's mailbox and the queue),
// the aliases, the header rules and smart hosts, the POP-before-SMTP table,
// the temporary-file allocator and the mail log channel. Every mail service
// receives the engine and reaches all of that through it.
//
//   TMail(...): reads every mail settings file, registers the boxes, loads
//     the aliases (and gives "postmaster" and "abuse" a target where no
//     user or alias has those names) and, in running form (a worker registry is handed over),
//     starts the services of `TMailServices` in their fixed order, each with
//     its log line. Creation never fails: missing or bad files give defaults
//     and log lines. Relative folders and files of "mail.conf" are taken
//     inside the data directory (`Option()` holds them so). What the engines
//     of one run of the program share (sockets, DNS, queue notice: see
//     mailrun.h) comes from `run`; without one the engine has its own.
//   StopServing(): the engine takes no more work: its listeners end (their
//     sockets stay with the run), then the ACME client, the auto-receive
//     scheduler and the queue thread. Its sessions run on, on its settings, until they end;
//     a reload does this to the former engine. EndServing() only clears
//     the flag of Serving() that all of them watch, and waits for nothing.
//   ~TMail(): stops serving, waits until every SMTP and POP3 worker has
//     ended (the caller clears LIFE first, or they end on their own), and
//     saves the header rules.
//
// Operations (from any thread):
//   IsLocalDomain, GetBox, GetQueue, Relay, CheckPassword,
//   QueueDisposal, AutoMuaDisposal: see their comments.
//   Delivery(): local delivery of messages (mail/delivery.h).
//   ServerTls / ClientTls: the TLS contexts made from the TLS settings at
//     creation: none for the servers while no certificate and key are set
//     or they can't be read (logged once); the clients' one always exists.
//     The servers' is the certificate of the moment: each session takes it
//     for its handshake, and ReloadServerTls() reads the certificate files
//     again (the ACME client's once it has one, else TlsCertFile and
//     TlsKeyFile) and gives new sessions the new one. False, with the one
//     before kept and the reason logged, when they can't be read.
//   TlsFailures: where the servers log failed handshakes, which any client
//     can make without end: one line a minute and a count.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "foundation/workercount.h"
#include "mail/mailoption.h"
#include "mail/mailservices.h"
#include "net/address.h"
#include "net/listenerstate.h"
#include "store/mailbox.h"

namespace pelmar {

class TAliases;
class TData;
class TDelivery;
class TDns;
class THeldMail;
class TGreylist;
class TLoginGuard;
class TLastLogin;
class TListenSockets;
class TLocalDomains;
struct TMailRun;
class TOneAliases;
class TRelayPolicy;
class TRepeatLog;
class TSocketThreadBase;
class TServerTls;
class TTlsContext;
class TTmp;

class TMail {
 public:
  // Name of the queue box.
  static constexpr const char* kQueueName = "##MAIL-QUEUE##";
  // The folder a user's copy of a message the filters called spam goes to
  // (with JunkFolder; the folders are the IMAP server's).
  static constexpr const char* kJunkFolder = "Junk";

  // `registry` null: the stopped form (settings, boxes and aliases only).
  // `services` may be null or partly empty; it is not owned and is only
  // used during creation. `dns` becomes the run's DNS service; `run` (not
  // owned) outlives the engine.
  TMail(TLifetime* alive, TLog* log, const std::string& dataDir, const std::string& productName,
        const std::string& version, const std::string& mailConfPath, TSocketThreadBase* registry,
        std::shared_ptr<TDns> dns, const TMailServices* services = nullptr,
        TMailRun* run = nullptr);
  ~TMail();
  TMail(const TMail&) = delete;
  TMail& operator=(const TMail&) = delete;

  // True when the address has no '@' or the text after its last '@' is a
  // local domain: one of the Domain names, or one of this machine's own
  // (TLocalDomains).
  bool IsLocalDomain(std::string_view address) const;
  // A local address: the mailbox of its local part (ignoring case), or none.
  // Any other address: the queue box.
  TOneBox* GetBox(std::string_view address) const;
  TOneBox* GetQueue() const;
  // Who may relay: the host lists of "mail.conf", logins and POP-before-SMTP.
  const TRelayPolicy& Relay() const { return *relay_; }
  // None when the password policy accepts the password, else the refusal text.
  std::optional<std::string> CheckPassword(std::string_view user, std::string_view password) const;
  void QueueDisposal();
  void AutoMuaDisposal();
  void StopServing();
  void EndServing() { serving_.Stop(); }

  // The alias a local address names (one of "aliases.conf", or a role's),
  // or none.
  const TOneAliases* AliasOf(std::string_view address) const;
  TDelivery& Delivery() const { return *delivery_; }

  const TMailOption& Option() const { return *option_; }
  TOneLog& Log() const { return *log_; }
  TBoxList& Boxes() const { return *boxes_; }
  TAliases& Aliases() const { return *aliases_; }
  // Header rules: readers hold RulesLock() shared while they apply them, the
  // header dialog holds it exclusively while it edits them.
  TData& Addition() const { return *addition_; }
  TData& Replace() const { return *replace_; }
  std::shared_mutex& RulesLock() const { return rulesLock_; }
  // The header dialog edited the rules in memory: they are saved to their
  // files when the engine ends. Unchanged rules are never written back, so a
  // file edited by hand and reread at a restart keeps its new content.
  void RulesChanged() { rulesChanged_ = true; }
  TData& Hosts() const { return *hosts_; }
  // None while PopBeforeSmtp is 0.
  TLastLogin* LastLogin() const { return lastLogin_.get(); }
  TTmp& Tmp() const { return *tmp_; }
  // The messages held in quarantine.
  THeldMail& Held() const { return *held_; }
  // The failed logins of every server that takes passwords, and the blocks
  // of password guessers (defence/loginguard.h).
  TLoginGuard& Logins() const { return *logins_; }
  // The greylisting of the SMTP server; none while Greylisting is off.
  TGreylist* Greylist() const { return greylist_.get(); }
  // The DNS service of the run (none in tests without one); a reload
  // replaces it, so a caller holds it only while it uses it.
  std::shared_ptr<TDns> Dns() const;
  std::shared_ptr<const TTlsContext> ServerTls() const;
  // Where ServerTls comes from, for a listener that may outlive this engine
  // (the DNS server's over TLS); null without a certificate.
  std::shared_ptr<const TServerTls> ServerTlsSource() const { return serverTls_; }
  bool ReloadServerTls();
  // The certificate the servers offer, for the window: when it expires (0:
  // none), whether the ACME client renews it, and why the last try to get
  // a new one failed (empty: it did not).
  struct TCertificateState {
    time_t NotAfter = 0;
    bool Acme = false;
    std::string Problem;
    // Less than 14 days left, and nobody renewing it with success: a
    // certificate copied in by hand, or one the ACME client fails to renew.
    bool ExpiryWarned(time_t now) const;
  };
  TCertificateState CertificateState() const;
  void SetCertificateProblem(const std::string& problem);
  const TTlsContext* ClientTls() const { return clientTls_.get(); }
  TRepeatLog& TlsFailures() const { return *tlsFailures_; }
  // None in the stopped form.
  TSocketThreadBase* Registry() const { return registry_; }
  bool Running() const { return registry_ != nullptr; }
  TLifetime* Life() const { return alive_; }
  // Set while the engine takes new work: watched by its listeners, the
  // queue thread and the auto-receive scheduler (with their workers).
  TLifetime* Serving() { return &serving_; }
  // SMTP and POP3 workers (listeners and sessions) that exist.
  TWorkerCount& RunningServers() { return runningServers_; }
  // The listening sockets of the run.
  TListenSockets& ListenSockets() const;
  // Listeners whose body has not ended (see StopServing).
  TWorkerCount& Listening() { return listening_; }
  // Every SMTP and POP3 listener the options ask for, as its start came out
  // (empty in the stopped form).
  const TListenerStates& Listeners() const { return listeners_; }
  const std::string& Version() const { return version_; }
  const std::string& ProductName() const { return productName_; }
  const std::string& DataDir() const { return option_->DataDir; }

 private:
  void ReadOptions(const std::string& dataDir, const std::string& mailConfPath,
                   std::vector<std::string>& errors);
  void RegisterUsers();
  void ProvideRoles();
  void StartServices(const TMailServices& services);
  // `name` leads the log lines, `kind` names the listeners in Listeners().
  void StartListeners(const char* name, const char* kind, const std::vector<std::string>& addresses,
                      int port, TListenMode mode, const TStartListener& start);
  void MakeTlsContexts();
  void RecoverBoxes();
  void MakeLoginGuard();
  void StartScanner();
  void LogSchedule();
  void WaitForServers();

  std::string version_;
  std::string productName_;
  std::unique_ptr<TMailOption> option_;
  TLifetime* alive_;
  TLog* logSink_;
  TSocketThreadBase* registry_;
  std::unique_ptr<TMailRun> ownRun_;
  TMailRun* run_;
  unsigned creator_;
  std::unique_ptr<TBoxList> boxes_;
  std::unique_ptr<TLocalDomains> localDomains_;
  std::unique_ptr<TOneLog> log_;
  std::unique_ptr<TMailWorker> queue_;
  std::unique_ptr<TMailWorker> autoMua_;
  std::unique_ptr<TMailWorker> acme_;
  mutable std::mutex certificateLock_;
  TCertificateState certificate_;
  TLifetime serving_;
  TWorkerCount runningServers_;
  TWorkerCount listening_;
  TListenerStates listeners_;
  std::unique_ptr<TData> addition_;
  std::unique_ptr<TData> replace_;
  mutable std::shared_mutex rulesLock_;
  std::atomic<bool> rulesChanged_{false};
  std::unique_ptr<TData> hosts_;
  std::unique_ptr<TAliases> aliases_;
  // The aliases of "postmaster" and "abuse" that no file holds.
  std::vector<std::unique_ptr<TOneAliases>> roles_;
  std::unique_ptr<TLastLogin> lastLogin_;
  std::unique_ptr<TRelayPolicy> relay_;
  std::unique_ptr<TTmp> tmp_;
  std::unique_ptr<THeldMail> held_;
  std::unique_ptr<TLoginGuard> logins_;
  std::unique_ptr<TGreylist> greylist_;
  std::unique_ptr<TDelivery> delivery_;
  std::shared_ptr<TServerTls> serverTls_;
  std::unique_ptr<TTlsContext> clientTls_;
  std::unique_ptr<TRepeatLog> tlsFailures_;  // written before the log ends
  std::thread scanner_;                      // scans the boxes after the listeners are up
};

}  // namespace pelmar
