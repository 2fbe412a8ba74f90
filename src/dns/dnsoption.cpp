// The keys of "dns.conf".
#include "dns/dnsoption.h"

#include "foundation/file.h"
#include "net/hostlist.h"

namespace pelmar {

namespace {

using O = TDnsOption;
using T = TSettingType;
using B = TBoundRule;
using W = TWritten;

// A token is a valid host when an empty TAcl takes it. The list is a temporary, so no token is
// judged by those before it and nothing is kept of the check. The rows of RecursionHosts and
// LocalZoneHosts both use it, which holds the two keys to the same forms, and those forms are
// whatever TAcl::AclAdd accepts, with no second set of rules to keep in step here.
bool IsHost(std::string_view token) { return TAcl().AclAdd(token); }

// In the order in which WriteOption writes them; the keys of the file's
// original format first. A line is matched over the whole name, except
// ClientMode, which has always been recognised by its first 9 letters.
const TSetting<O> kRows[] = {
    {.Name = "DnsDir",
     .Type = T::Path,
     .Field = &O::DnsDir,
     .Default = "",
     .Help = "The folder of named.ca, the root hints."},
    {.Name = "DnsLogDir",
     .Type = T::Path,
     .Field = &O::DnsLogDir,
     .Default = "log/",
     .Help = "The folder of the DNS log files."},
    {.Name = "LogLevel",
     .Type = T::Number,
     .Field = &O::LogLevel,
     .Default = "2",
     .Help = "Detail of the DNS log: 0 none, 1 errors only, 2 standard, 3 debugging, 4 "
             "debugging in detail.",
     .Min = 0,
     .Max = 4},
    {.Name = "LogType",
     .Type = T::Number,
     .Field = &O::LogType,
     .Default = "0",
     .Help = "Naming of the DNS log files: 0 one file, 1 a file a month, 2 a file a day.",
     .Min = 0,
     .Max = 2},
    {.Name = "ClientMode",
     .Type = T::Number,
     .Field = &O::ClientMode,
     .Default = "0",
     .Help = "0: names are resolved from the root servers of named.ca on; 1: every question "
             "is forwarded to the servers named.ca gives for the root.",
     .Min = 0,
     .Max = 1,
     .Compared = 9},
    {.Name = "BindAddr",
     .Type = T::List,
     .Field = &O::BindAddr,
     .Default = "",
     .Help = "The addresses the DNS server answers on, in the forms of SmtpBindAddr in "
             "mail.conf; without any it answers nobody and only resolves for the mail "
             "services.",
     .MaxValues = O::kMaxBindAddr},
    {.Name = "Resolve",
     .Type = T::Flag,
     .Field = &O::Resolve,
     .Default = "0",
     .Help = "1: the host names of querying peers are looked up for the log.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored},
    {.Name = "Port",
     .Type = T::Number,
     .Field = &O::Port,
     .Default = "53",
     .Help = "The port the DNS server answers on.",
     .Min = 1,
     .Max = 65535},
    {.Name = "Threads",
     .Type = T::Number,
     .Field = &O::Threads,
     .Default = "4",
     .Help = "Threads receiving UDP questions on each address.",
     .Min = 1,
     .Max = O::kMaxThreads,
     .Bounds = B::Clamped,
     .Written = W::WhenSet},
    {.Name = "CacheSize",
     .Type = T::Number,
     .Field = &O::CacheSize,
     .Default = "200000",
     .Help = "The records the cache holds at most.",
     .Min = O::kMinCacheSize,
     .Bounds = B::Clamped,
     .Written = W::WhenSet},
    {.Name = "RateLimit",
     .Type = T::Number,
     .Field = &O::RateLimit,
     .Default = "100",
     .Help = "Answers a second to one source address (an IPv6 source with its whole network "
             "of Ipv6PeerPrefix); 0 no limit.",
     .Min = 0,
     .Bounds = B::Clamped,
     .Written = W::WhenSet},
    {.Name = "Ipv6PeerPrefix",
     .Type = T::Number,
     .Field = &O::Ipv6PeerPrefix,
     .Default = "64",
     .Help = "The leading bits of the IPv6 network whose addresses count as one source for "
             "RateLimit and the bounds of lookups and TCP connections per source, since a host "
             "there commonly holds a whole /64; 128 counts each address.",
     .Min = 32,
     .Max = 128,
     .Bounds = B::Clamped,
     .Written = W::WhenSet},
    {.Name = "RecursionHosts",
     .Type = T::HostList,
     .Field = &O::RecursionHosts,
     .Default = "",
     .Help = "The hosts the server resolves for, in the forms of AllowHosts in mail.conf; "
             "without a value this machine and the hosts the relay rules of mail.conf trust. "
             "Others are refused.",
     .Bounds = B::Ignored,
     .Written = W::WhenSet,
     .ValidHost = IsHost},
    {.Name = "DnssecValidation",
     .Type = T::Flag,
     .Field = &O::DnssecValidation,
     .Default = "1",
     .Help = "1: answers are validated with DNSSEC from the trust anchors of TrustAnchorFile: "
             "forged or broken signed data is answered with SERVFAIL, proven answers carry the "
             "AD bit to clients that ask for it; 0: nothing is validated.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "TrustAnchorFile",
     .Type = T::File,
     .Field = &O::TrustAnchorFile,
     .Default = "root.key",
     .Help = "The DS or DNSKEY records validation starts from, in zone-file form; a relative "
             "name is taken inside DnsDir. When the file is missing it is made from the root "
             "key of the dns-root-data package. The resolver keeps it current as the root "
             "zone's keys roll over (RFC 5011).",
     .Written = W::WhenSet},
    {.Name = "StaleAnswers",
     .Type = T::Number,
     .Field = &O::StaleAnswers,
     .Default = "0",
     .Help = "Seconds past their TTL that cached records are still answered, with a TTL of 30 "
             "seconds, while every name server that has the answer fails to answer (RFC 8767); "
             "0 never (86400, a day, rides out an outage of the line).",
     .Min = 0,
     .Max = O::kMaxStaleAnswers,
     .Bounds = B::Clamped,
     .Written = W::WhenSet},
    {.Name = "TlsPort",
     .Type = T::Number,
     .Field = &O::TlsPort,
     .Default = "0",
     .Help = "The port the DNS server answers DNS over TLS on (RFC 7858; 853 is the usual "
             "one), on every address of BindAddr, with the TLS certificate of the mail "
             "server; 0 not at all.",
     .Min = 0,
     .Max = 65535,
     .Bounds = B::Clamped,
     .Written = W::WhenSet},
    {.Name = "LocalZoneHosts",
     .Type = T::HostList,
     .Field = &O::LocalZoneHosts,
     .Default = "",
     .Help = "The hosts that see the office's own names (the file hosts and the zone files of "
             "the folder zones in DnsDir, answered by this server and never asked of another), "
             "in the forms of AllowHosts in mail.conf; without a value the hosts the server "
             "resolves for. Every other source sees the names of outside/hosts and "
             "outside/zones instead, when those exist, and is refused the office's.",
     .Bounds = B::Ignored,
     .Written = W::WhenSet,
     .ValidHost = IsHost},
    {.Name = "MailRecords",
     .Type = T::Flag,
     .Field = &O::MailRecords,
     .Default = "0",
     .Help = "1: the office's names include the mail server's: ServerName of mail.conf with "
             "this machine's addresses, an MX record for each Domain, and the SRV records mail "
             "clients set themselves up from (_submission._tcp, _submissions._tcp, _imap._tcp, "
             "_imaps._tcp, _pop3._tcp, _pop3s._tcp) with the ports of mail.conf.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
};

// The one way to the rows: defaults, reading, writing and the documentation all go through this
// table, so a key is added or changed in kRows and nowhere else in these functions. The rows name
// members of TDnsOption and hold no settings themselves, which is why the calls that fill or save
// settings pass the object along.
const TSettingTable<O>& Table() {
  // Built on the first call and kept until the program ends. The language runs this initialisation
  // once even when several threads arrive together, and the table is const afterwards, so every
  // options object can share it.
  static const TSettingTable<O> table(kRows, TFile::kLargeBuffer);
  return table;
}

}  // namespace

// A new object holds the defaults of the rows before any file is read, for example Port 53,
// Threads 4 and CacheSize 200000. The directory is kept in dataDir_ as well as used here, because
// WriteOption later needs a second object with the same defaults.
TDnsOption::TDnsOption(const std::string& dataDir) : dataDir_(dataDir) {
  Table().Defaults(*this, dataDir);
}

// Fills this object from the file and leaves what was wrong with it in `problems`. The result is
// the table's own; a caller that wants to know about single bad lines has to look at `problems`
// too.
bool TDnsOption::ReadOption(const std::string& path, std::vector<TConfProblem>& problems) {
  const bool read = Table().Read(*this, path, problems);
  // BindCount has no row in the table, so it has to be derived again after each read: two
  // addresses in BindAddr make it 2, an empty list 0. It is set before the result is returned,
  // whether the read succeeded or not, so that the count never disagrees with the list left by a
  // failed read. Code that changes BindAddr by other means must set it too.
  BindCount = static_cast<int>(BindAddr.size());
  return read;
}

// For callers that want finished texts instead of structured problems. It reads through the other
// overload, which also brings BindCount up to date, and starts from a list of its own, so only the
// problems of this read are turned into texts.
bool TDnsOption::ReadOption(const std::string& path, std::vector<std::string>& errors) {
  std::vector<TConfProblem> problems;
  const bool read = ReadOption(path, problems);
  // The texts are added behind what `errors` already holds, so a caller can gather several files
  // in one list: with one text there and two from this read it ends with three, the old one first.
  // Each string is moved, as the list it comes from is not used again.
  for (std::string& text : LoggedTexts(problems)) errors.push_back(std::move(text));
  return read;
}

// Saves the settings without changing them, and returns whether the table could write them.
bool TDnsOption::WriteOption(const std::string& path) const {
  // The second object holds nothing but defaults and gives the table something to compare with: a
  // CacheSize of 50000 here stands against 200000 there. It must be made with the same dataDir_,
  // or defaults that depend on the directory would differ between the two although nobody had set
  // them. It is a temporary that lasts until Write returns.
  return Table().Write(*this, TDnsOption(dataDir_), path);
}

// Needs no options object, since the descriptions come from the same rows that reading and writing
// use; a changed Help or Default therefore shows up here without a further edit.
std::vector<TSettingDoc> DnsConfDocs() { return Table().Docs(); }

}  // namespace pelmar
