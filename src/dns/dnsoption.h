// The options of the DNS service ("dns.conf").
//
// Every key is one row of the table in dnsoption.cpp, with its type,
// default, bounds and help text; the reader, the writer, the defaults and
// the manual page pelmar.conf(5) all come from it (see
// foundation/settingstable.h for the rules).
//
//   TDnsOption(dataDir): every option at its default for the data directory
//     (which ends in "/").
//   ReadOption(path, problems): reads dns.conf over the current values; a
//     missing file keeps every value (false). Every line skipped or read
//     otherwise than it is written adds a problem; those the service logs
//     carry their text ("Syntax Error [path:line]" for a line without a key
//     and for each value of RecursionHosts that is no host, "Control
//     Character [path:number]"). The form with a list of texts gets only
//     the logged ones.
//   WriteOption(path): writes dns.conf as the settings dialog does, the keys
//     added to the file's original ones only when the file held them or
//     they were set; false when the file could not be replaced (the old one
//     then stays as it was).
//   DnsConfDocs(): the keys as the manual describes them.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "foundation/conf.h"
#include "foundation/settingstable.h"

namespace pelmar {

struct TDnsOption {
  static constexpr int kMaxBindAddr = 10;
  static constexpr int kMaxThreads = 64;
  static constexpr int kMinCacheSize = 1000;
  static constexpr int kMaxStaleAnswers = 7 * 86400;

  explicit TDnsOption(const std::string& dataDir = "");

  bool ReadOption(const std::string& path, std::vector<TConfProblem>& problems);
  bool ReadOption(const std::string& path, std::vector<std::string>& errors);
  bool WriteOption(const std::string& path) const;

  // Both as written in the file; the service takes relative ones inside
  // the data directory.
  std::string DnsDir;     // where named.ca lives; ends in "/"
  std::string DnsLogDir;  // where the "dns" log files go; ends in "/"
  int LogLevel;
  int LogType;
  int ClientMode;  // 0 iterative from the root hints, else forward
  std::vector<std::string> BindAddr;
  int BindCount = 0;  // == BindAddr.size()
  int Port;
  int Resolve;    // 1: look up the names of querying peers
  int Threads;    // UDP receiving threads per bind address
  int CacheSize;  // records the cache holds at most
  int RateLimit;  // responses a second to one source (0: no limit)
  // Leading bits of the IPv6 network whose addresses count as one source.
  int Ipv6PeerPrefix;
  // Whom the server resolves for, in the forms of the relay host lists;
  // empty: the machine itself and the hosts the relay rules trust.
  std::vector<std::string> RecursionHosts;
  int DnssecValidation;  // 1: answers are validated from the trust anchors
  // DS or DNSKEY records of the trust anchors; a relative name is taken
  // inside DnsDir.
  std::string TrustAnchorFile;
  // Seconds past their end that records are answered while no server of
  // theirs answers; 0 never.
  int StaleAnswers;
  int TlsPort;  // DNS over TLS on every bind address; 0 none

  // Who sees the local names of "hosts" and "zones" (the office), in the
  // forms of the relay host lists; empty: whom the server resolves for.
  std::vector<std::string> LocalZoneHosts;
  int MailRecords;  // 1: the mail server's names and SRV records are local names

  // The keys the file held, so that a rewrite keeps them.
  std::set<std::string> ReadKeys;

 private:
  std::string dataDir_;
};

std::vector<TSettingDoc> DnsConfDocs();

}  // namespace pelmar
