// The settings of the mail services ("mail.conf").
//
//   TMailOption(dataDir): every setting at its default for the data
//     directory (which ends in "/").
//   ReadMailConf(options, path, errors): applies the lines of the file over
//     the current values; every line with no known key adds
//     "Syntax Error [path:line]" to `errors`, a value outside its key's range
//     is ignored, a line holding a control byte is refused with
//     "Control Character [path:number]", and the rest of the file still
//     applies. A missing file changes nothing (false).
//   WriteMailConf(options, path): replaces the file with one line per key in
//     the fixed order; false when the file could not be written (the old one
//     is then left as it was).
//   CheckPassword(options, user, password): none when the password policy
//     accepts the password, else the refusal text (CP932).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

// Which host list decides first in the relay decision.
enum class TOrder : int { AllowDeny = 0, DenyAllow = 1 };

struct TMailOption {
  explicit TMailOption(std::string dataDir);

  std::string DataDir;  // never read from the file

  std::string MailDir;
  std::string QueueDir;
  std::string ServerName = "localhost.localdomain";
  std::vector<std::string> Domain;
  std::vector<std::string> SmtpBindAddr{"127.0.0.1"};
  std::vector<std::string> Pop3BindAddr;
  int SmtpPort = 25;
  int Pop3Port = 110;
  int Apop = 0;
  int PopBeforeSmtp = 0;  // minutes; 0 off
  int NullFrom = 1;       // the null sender of delivery reports is accepted
  int NullDomainFrom = 0;
  int SmtpServerTimeOut = 300;  // seconds
  int SmtpClientTimeOut = 120;
  int Pop3ServerTimeOut = 600;
  int Pop3ClientTimeOut = 120;
  int AuthTimeOut = 30;
  // Sessions one peer address may hold at once on one server port; 0 no bound.
  int ConnectionsPerHost = 20;
  std::string Received = "from $h ([$a]) by $s with $w id $i for <$t>; $d";
  int Size = 0;  // bytes; 0 no limit
  int Multiple = 5;
  std::optional<std::string> ErrorFrom;  // none: "MAILER-DAEMON@" + ServerName
  // The user whose mailbox "postmaster" and "abuse" reach where no user or
  // alias has those names; empty: the first user of "user.conf".
  std::string Postmaster;
  int MxOnly = 0;
  int SmtpResolve = 0;
  int Pop3Resolve = 0;
  std::string SmtpGreetingMessage = "$s SMTP $p $v; $d";
  std::string Pop3GreetingMessage = "$p (Version $v) ready";
  std::string MailLogDir;
  int LogLevel = 2;
  int LogType = 0;
  int QueueAge = 30;       // minutes
  int QueueTimeout = 480;  // minutes
  // Host-list tokens as the user wrote them; the relay control parses them.
  std::vector<std::string> AllowHosts{"127.0.0.1"};
  std::vector<std::string> DenyHosts{"all"};
  TOrder Order = TOrder::AllowDeny;
  int QueueAlways = 1;
  int AutoMuaAlways = 1;
  int Chps = 0;
  int ChpsMax = 8;
  int ChpsJoe = 1;
  int ChpsNum = 1;
  int ChpsLarge = 1;
  int ChpsSmall = 1;
  int ChpsMark = 1;
  int InsertCR = 0;
  // TLS. The servers offer it once a certificate chain and its key are set;
  // clients trust the system's CA store and TlsCaFile beside it.
  std::string TlsCertFile;
  std::string TlsKeyFile;
  std::string TlsCaFile;
  int SmtpsPort = 0;       // SMTP with TLS from the first byte; 0 off
  int SubmissionPort = 0;  // SMTP submission: relaying only after AUTH; 0 off
  int Pop3sPort = 0;       // POP3 with TLS from the first byte; 0 off
  int SmtpStartTls = 1;    // STARTTLS offered on SmtpPort and SubmissionPort
  int Pop3Stls = 1;        // STLS offered on Pop3Port
  int Pop3TlsLogin = 0;    // USER/PASS and APOP refused before TLS
};

// Largest number of entries of Domain, SmtpBindAddr and Pop3BindAddr.
constexpr size_t kMaxListEntries = 10;

bool ReadMailConf(TMailOption& options, const std::string& path, std::vector<std::string>& errors);
bool WriteMailConf(const TMailOption& options, const std::string& path);
std::optional<std::string> CheckPassword(const TMailOption& options, std::string_view user,
                                         std::string_view password);

}  // namespace pelmar
