// The settings of the mail services ("mail.conf").
//
// Every key is one row of the table in mailoption.cpp, with its type,
// default, bounds and help text; the reader, the writer, the defaults below
// and the manual page pelmar.conf(5) all come from it (see
// foundation/settingstable.h for the rules).
//
//   TMailOption(dataDir): every setting at its default for the data
//     directory (which ends in "/").
//   ReadMailConf(options, path, problems): applies the lines of the file over
//     the current values; every line skipped or read otherwise than it is
//     written adds a problem, those the engine logs with their log text
//     ("Syntax Error [path:line]", "Control Character [path:number]"). The
//     form with a list of texts gets only the logged ones. A missing file
//     changes nothing (false) and is not created.
//   WriteMailConf(options, path): replaces the file with one line per key in
//     the fixed order; a key beyond the file's original ones only when the
//     file held it or it was set. False when the file could not be written
//     (the old one is then left as it was).
//   MailConfDocs(): the keys as the manual describes them.
//   CheckPassword(options, user, password): none when the password policy
//     accepts the password, else the refusal text (CP932).
//   Pop3PasswordsInClear(options): a warning when the POP3 server takes
//     USER and PASS before TLS although TLS is set up, else none. That is
//     the default of every data directory made before TLS, so it stays
//     allowed and is only pointed out.
//   ImapLoginWarning(options): a warning when the IMAP server takes
//     passwords in clear although TLS is set up (ImapTlsLogin=0), or takes
//     none from beyond loopback because TLS is not set up; else none.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/conf.h"
#include "foundation/settingstable.h"

namespace pelmar {

// Which challenge proves the names to the ACME CA: tls-alpn-01 where its
// port is free, else http-01 (kAuto); or one of them only.
enum class TAcmeChallenge : int { kAuto = 0, kHttp = 1, kTlsAlpn = 2 };
// The key of the certificate (and of a new ACME account).
enum class TAcmeKeyType : int { kEcdsa = 0, kRsa = 1 };

// Which host list decides first in the relay decision.
enum class TOrder : int { AllowDeny = 0, DenyAllow = 1 };

// What becomes of received mail whose From domain's DMARC policy it fails:
// delivered as it is, delivered marked as spam, or refused.
enum class TDmarcAction : int { kDeliver = 0, kMark = 1, kReject = 2 };

struct TMailOption {
  explicit TMailOption(std::string dataDir);

  // The null sender of delivery reports is taken unless NullFrom=0 refuses it.
  bool TakesNullSender() const { return NullFrom.value_or(1) != 0; }
  // A sender without a domain: with NullDomainFrom, or with NullFrom set
  // in the file, which has always taken both.
  bool TakesDomainlessSender() const { return NullDomainFrom != 0 || NullFrom.value_or(0) != 0; }

  std::string DataDir;  // never read from the file

  std::string MailDir;
  std::string QueueDir;
  std::string ServerName;
  std::vector<std::string> Domain;
  std::vector<std::string> SmtpBindAddr;
  std::vector<std::string> Pop3BindAddr;
  int SmtpPort;
  int Pop3Port;
  int Apop;
  int PopBeforeSmtp;  // minutes; 0 off
  // None until the file or the dialog sets it (see TakesNullSender).
  std::optional<int> NullFrom;
  int NullDomainFrom;
  int SmtpServerTimeOut;  // seconds
  int SmtpClientTimeOut;
  int Pop3ServerTimeOut;
  int Pop3ClientTimeOut;
  int AuthTimeOut;
  // Sessions one peer address may hold at once on one server port; 0 no bound.
  int ConnectionsPerHost;
  // Leading bits of the IPv6 network whose addresses count as one peer.
  int Ipv6PeerPrefix;
  std::string Received;
  int Size;  // bytes; 0 no limit
  int Multiple;
  std::optional<std::string> ErrorFrom;  // none: "MAILER-DAEMON@" + ServerName
  // The user whose mailbox "postmaster" and "abuse" reach where no user or
  // alias has those names; empty: the first user of "user.conf".
  std::string Postmaster;
  int MxOnly;
  int SmtpResolve;
  int Pop3Resolve;
  std::string SmtpGreetingMessage;
  std::string Pop3GreetingMessage;
  std::string MailLogDir;
  int LogLevel;
  int LogType;
  int QueueAge;      // minutes
  int QueueTimeout;  // minutes
  // Host-list tokens as the user wrote them; the relay control parses them.
  std::vector<std::string> AllowHosts;
  std::vector<std::string> DenyHosts;
  TOrder Order;
  int QueueAlways;
  int AutoMuaAlways;
  int Chps;
  int ChpsMax;
  int ChpsJoe;
  int ChpsNum;
  int ChpsLarge;
  int ChpsSmall;
  int ChpsMark;
  int InsertCR;
  // TLS. The servers offer it once a certificate chain and its key are set;
  // clients trust the system's CA store and TlsCaFile beside it.
  std::string TlsCertFile;
  std::string TlsKeyFile;
  std::string TlsCaFile;
  // Outgoing mail to exchangers that publish TLS: DANE (TLSA records in
  // signed DNS) and MTA-STS (a policy over HTTPS).
  int Dane;
  int MtaSts;
  int SmtpsPort;       // SMTP with TLS from the first byte; 0 off
  int SubmissionPort;  // SMTP submission: relaying only after AUTH; 0 off
  int Pop3sPort;       // POP3 with TLS from the first byte; 0 off
  int SmtpStartTls;    // STARTTLS offered on SmtpPort and SubmissionPort
  int Pop3Stls;        // STLS offered on Pop3Port
  int Pop3TlsLogin;    // USER/PASS and APOP refused before TLS
  // IMAP: no listener while ImapBindAddr is empty.
  std::vector<std::string> ImapBindAddr;
  int ImapPort;
  int ImapsPort;            // TLS from the first byte; 0 off
  int ImapStartTls;         // STARTTLS offered on ImapPort
  int ImapTlsLogin;         // no password before TLS except from loopback
  int ImapServerTimeOut;    // seconds between commands
  int ImapSessions;         // the logged-in sessions' own bound
  int ImapSessionsPerUser;  // per user and address; 0 no bound
  // Smart hosts and remote POP3 servers (names or addresses) that get their
  // credentials without TLS when they offer none; loopback ones always do.
  std::vector<std::string> PlainAuthHosts;
  // Certificates over ACME: off while AcmeNames is empty or the CA's terms
  // are not accepted. The certificate obtained is served in place of
  // TlsCertFile and TlsKeyFile.
  std::vector<std::string> AcmeNames;
  int AcmeAcceptTerms;
  std::string AcmeDirectory;
  std::vector<std::string> AcmeContact;
  TAcmeChallenge AcmeChallenge;
  int AcmeHttpPort;
  int AcmeTlsPort;
  std::string AcmeWebroot;  // http-01 answered by the web server of this folder
  TAcmeKeyType AcmeKeyType;
  int AcmeRetry;  // seconds before the first retry after a failure
  // Mail filters ("inet:host:port" or "unix:path", with options), asked in
  // this order, and the seconds each answer of one may take by default.
  std::vector<std::string> Milters;
  int MilterTimeOut;
  // 1: a message a filter marked as spam goes to the user's Junk folder.
  int JunkFolder;
  // DNS lists of client addresses and of sender domains (defence/dnslists.h),
  // and the sum of weights that refuses.
  std::vector<std::string> DnsBlocklists;
  std::vector<std::string> DnsDomainBlocklists;
  int DnsBlocklistThreshold;
  // Greylisting of mail from outside, and the seconds a first try waits.
  int Greylisting;
  int GreylistDelay;
  // Password guessers: failed logins from one source (or for one account
  // from one source) within the window that block it, and the first and
  // longest block, all in seconds; LoginFailures 0 counts nothing.
  int LoginFailures;
  int LoginFailureWindow;
  int LoginBlockTime;
  int LoginBlockMax;

  // Mail authentication: received mail from outside (neither AllowHosts nor
  // a login) gets its SPF and DKIM checked and an Authentication-Results
  // field; SpfReject refuses a sender whose SPF fails.
  int MailAuth;
  int SpfReject;
  // The action for mail failing a DMARC policy of p=reject, and of
  // p=quarantine (or of p=reject outside its pct= share).
  TDmarcAction DmarcReject;
  TDmarcAction DmarcQuarantine;
  // The key of the SRS addresses of forwarded mail, made when missing.
  std::string SrsSecretFile;
  // Mail of a local sender from AllowHosts or after a login leaves through
  // the queue signed with the DKIM keys of its From domain.
  int DkimSign;

  // The keys the file held, so that a rewrite keeps them.
  std::set<std::string> ReadKeys;
};

// Largest number of entries of Domain and the bind address lists.
constexpr size_t kMaxListEntries = 10;
// Largest number of names of a certificate obtained over ACME.
constexpr size_t kMaxAcmeNames = 100;

// The certificate chain and key the servers offer TLS with.
struct TCertificateFiles {
  std::string Chain;
  std::string Key;
  bool Acme = false;  // the files the ACME client keeps
  bool Empty() const { return Chain.empty() && Key.empty(); }
};
// Whether the ACME client runs: names set and the CA's terms accepted.
bool AcmeOn(const TMailOption& options);
// The files of the ACME client in the data directory.
TCertificateFiles AcmeCertificateFiles(const TMailOption& options);
std::string AcmeAccountKeyFile(const TMailOption& options);
// The ACME client's once it has obtained a certificate, else TlsCertFile and
// TlsKeyFile (as the options hold them: relative ones in the data directory).
TCertificateFiles ServerCertificateFiles(const TMailOption& options);

bool ReadMailConf(TMailOption& options, const std::string& path,
                  std::vector<TConfProblem>& problems);
bool ReadMailConf(TMailOption& options, const std::string& path, std::vector<std::string>& errors);
bool WriteMailConf(const TMailOption& options, const std::string& path);
std::vector<TSettingDoc> MailConfDocs();
std::optional<std::string> CheckPassword(const TMailOption& options, std::string_view user,
                                         std::string_view password);
std::optional<std::string> Pop3PasswordsInClear(const TMailOption& options);
std::optional<std::string> ImapLoginWarning(const TMailOption& options);

}  // namespace pelmar
