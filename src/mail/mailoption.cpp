// The keys of "mail.conf" and the password policy.
#include "mail/mailoption.h"

#include <cctype>
#include <filesystem>

#include "foundation/cp932.h"
#include "foundation/file.h"
#include "foundation/format.h"
#include "defence/dnslists.h"
#include "milter/milteraddress.h"
#include "net/hostlist.h"

namespace pelmar {

namespace {

using O = TMailOption;
using T = TSettingType;
using B = TBoundRule;
using W = TWritten;

// The Order row casts the chosen number straight to TOrder and back, so the position of each word
// here has to equal the value of its enumerator. Swapping the two words or putting one in between
// would silently turn one order into the other for existing settings files.
constexpr std::string_view kOrders[] = {"AllowDeny", "DenyAllow"};
// The AcmeChallenge row uses these words by position in the same way: "auto" stands for the value
// 0, "http-01" for 1 and "tls-alpn-01" for 2 of TAcmeChallenge. A new method belongs at the end,
// here and in the enumeration together.
constexpr std::string_view kChallenges[] = {"auto", "http-01", "tls-alpn-01"};
// Position 0 is "ecdsa" and position 1 is "rsa", cast directly to TAcmeKeyType. The default of the
// row is given as a word, so it must stay one of these spellings.
constexpr std::string_view kKeyTypes[] = {"ecdsa", "rsa"};
// Two rows share this list, DmarcReject and DmarcQuarantine, and both cast the position to
// TDmarcAction. A word added or moved for one of them therefore changes what the other accepts as
// well.
constexpr std::string_view kDmarcActions[] = {"deliver", "mark", "reject"};

// Tests a host list entry by adding it to an access list that is thrown away at once, so the check
// follows the real parser of such entries and has no second grammar to keep in step. Both
// AllowHosts and DenyHosts use it as their ValidHost.
bool IsHost(std::string_view token) { return TAcl().AclAdd(token); }

// In the order in which WriteMailConf writes them; the keys of the file's
// original format first, those added later behind them.
const TSetting<O> kRows[] = {
    {.Name = "ServerName",
     .Type = T::Text,
     .Field = &O::ServerName,
     .Default = "localhost.localdomain",
     .Help = "This host's name: in the greetings, the Received lines, Message-IDs and the "
             "sender of delivery reports."},
    {.Name = "Domain",
     .Type = T::List,
     .Field = &O::Domain,
     .Default = "",
     .Help = "The domains whose addresses are local, separated by blanks. A line without "
             "values leaves the list as it is.",
     .MaxValues = kMaxListEntries,
     .KeptWhenEmpty = true},
    {.Name = "QueueAlways",
     .Type = T::Flag,
     .Field = &O::QueueAlways,
     .Default = "1",
     .Help = "1: the queue is worked off by itself, on every turn of the queue thread, or at "
             "the times of Cron.conf when it holds any; 0: only when started by hand.",
     .Min = 0,
     .Max = 1},
    {.Name = "AutoMuaAlways",
     .Type = T::Flag,
     .Field = &O::AutoMuaAlways,
     .Default = "1",
     .Help = "1: the remote POP3 accounts are fetched by themselves, each at its interval, or "
             "at the times of Cron.conf when it holds any; 0: only when started by hand.",
     .Min = 0,
     .Max = 1},
    {.Name = "InsertCR",
     .Type = T::Flag,
     .Field = &O::InsertCR,
     .Default = "0",
     .Help = "1: the POP3 server breaks the lines of Base64 bodies longer than 1000 bytes when "
             "it sends a message.",
     .Min = 0,
     .Max = 1},
    {.Name = "Chps",
     .Type = T::Flag,
     .Field = &O::Chps,
     .Default = "0",
     .Help = "1: POP3 users may change their password with the password-change command.",
     .Min = 0,
     .Max = 1},
    {.Name = "ChpsMax",
     .Type = T::Number,
     .Field = &O::ChpsMax,
     .Default = "8",
     .Help = "The least length of a password in bytes; 0 switches the length rule off.",
     .Min = 0},
    {.Name = "ChpsJoe",
     .Type = T::Flag,
     .Field = &O::ChpsJoe,
     .Default = "1",
     .Help = "1: a password equal to the beginning of the user name is refused.",
     .Min = 0,
     .Max = 1},
    {.Name = "ChpsNum",
     .Type = T::Flag,
     .Field = &O::ChpsNum,
     .Default = "1",
     .Help = "1: a password needs a digit.",
     .Min = 0,
     .Max = 1},
    {.Name = "ChpsLarge",
     .Type = T::Flag,
     .Field = &O::ChpsLarge,
     .Default = "1",
     .Help = "1: a password needs an upper-case letter.",
     .Min = 0,
     .Max = 1},
    {.Name = "ChpsSmall",
     .Type = T::Flag,
     .Field = &O::ChpsSmall,
     .Default = "1",
     .Help = "1: a password needs a lower-case letter.",
     .Min = 0,
     .Max = 1},
    {.Name = "ChpsMark",
     .Type = T::Flag,
     .Field = &O::ChpsMark,
     .Default = "1",
     .Help = "1: a password needs a character that is neither a letter nor a digit.",
     .Min = 0,
     .Max = 1},
    {.Name = "MailLogDir",
     .Type = T::Path,
     .Field = &O::MailLogDir,
     .Default = "log/",
     .Help = "The folder of the mail log files."},
    {.Name = "LogLevel",
     .Type = T::Number,
     .Field = &O::LogLevel,
     .Default = "2",
     .Help = "Detail of the mail log: 0 none, 1 errors only, 2 standard, 3 debugging, 4 "
             "debugging in detail.",
     .Min = 0,
     .Max = 4},
    {.Name = "LogType",
     .Type = T::Number,
     .Field = &O::LogType,
     .Default = "0",
     .Help = "Naming of the mail log files: 0 one file, 1 a file a month, 2 a file a day.",
     .Min = 0,
     .Max = 2},
    {.Name = "MailDir",
     .Type = T::Path,
     .Field = &O::MailDir,
     .Default = "mbox/",
     .Help = "The folder that holds one mailbox folder per user."},
    {.Name = "QueueDir",
     .Type = T::Path,
     .Field = &O::QueueDir,
     .Default = "mqueue/",
     .Help = "The folder of the queue of mail for other hosts."},
    {.Name = "SmtpServerTimeOut",
     .Type = T::Number,
     .Field = &O::SmtpServerTimeOut,
     .Default = "300",
     .Help = "Seconds an SMTP session may stay silent.",
     .Min = 1,
     .Bounds = B::Ignored},
    {.Name = "SmtpClientTimeOut",
     .Type = T::Number,
     .Field = &O::SmtpClientTimeOut,
     .Default = "120",
     .Help = "Seconds the SMTP client waits for a reply of the next host.",
     .Min = 1,
     .Bounds = B::Ignored},
    {.Name = "Pop3ServerTimeOut",
     .Type = T::Number,
     .Field = &O::Pop3ServerTimeOut,
     .Default = "600",
     .Help = "Seconds a POP3 session may stay silent.",
     .Min = 1,
     .Bounds = B::Ignored},
    {.Name = "Pop3ClientTimeOut",
     .Type = T::Number,
     .Field = &O::Pop3ClientTimeOut,
     .Default = "120",
     .Help = "Seconds the POP3 client of auto-receive waits for a reply.",
     .Min = 1,
     .Bounds = B::Ignored},
    {.Name = "SmtpBindAddr",
     .Type = T::List,
     .Field = &O::SmtpBindAddr,
     .Default = "127.0.0.1",
     .Help = "The addresses the SMTP server listens on, one listener each: IPv4 or IPv6 "
             "addresses, INADDR_ANY (every IPv4 address) or :: (every address of both "
             "families); a line without values starts none.",
     .MaxValues = kMaxListEntries},
    {.Name = "SmtpPort",
     .Type = T::Number,
     .Field = &O::SmtpPort,
     .Default = "25",
     .Help = "The port of every SMTP listener.",
     .Min = 1,
     .Max = 65535},
    {.Name = "SmtpResolve",
     .Type = T::Flag,
     .Field = &O::SmtpResolve,
     .Default = "0",
     .Help = "1: the host names of SMTP peers are looked up for the log and the Received "
             "lines.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored},
    {.Name = "SmtpGreetingMessage",
     .Type = T::Template,
     .Field = &O::SmtpGreetingMessage,
     .Default = "\"$s SMTP $p $v; $d\"",
     .Help = "The SMTP greeting: $s the server name, $p the program, $v its version, $d the "
             "date."},
    {.Name = "ErrorFrom",
     .Type = T::OptionalText,
     .Field = &O::ErrorFrom,
     .Default = "",
     .Help = "The sender of delivery reports; without a value MAILER-DAEMON@ and the server "
             "name."},
    {.Name = "Received",
     .Type = T::Template,
     .Field = &O::Received,
     .Default = "\"from $h ([$a]) by $s with $w id $i for <$t>; $d\"",
     .Help = "The Received line added to every message: $h the peer's host name (else the "
             "name it gave in HELO, else unknown), $a its "
             "address (an IPv6 one with the IPv6: tag of an address literal), $s the server name, "
             "$w the protocol (SMTP, ESMTP, ESMTPS, ESMTPA or "
             "ESMTPSA), $i the message's identifier, $t the recipient, $d the date."},
    {.Name = "Size",
     .Type = T::Number,
     .Field = &O::Size,
     .Default = "0",
     .Help = "The largest message in bytes the SMTP server accepts; 0 no limit.",
     .Min = 0,
     .Bounds = B::Clamped},
    {.Name = "MxOnly",
     .Type = T::Flag,
     .Field = &O::MxOnly,
     .Default = "0",
     .Help = "1: mail for other hosts goes only to mail exchangers, never to a domain's own "
             "address.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored},
    {.Name = "QueueAge",
     .Type = T::Number,
     .Field = &O::QueueAge,
     .Default = "30",
     .Help = "The least minutes between two delivery attempts of one queued message.",
     .Min = 0},
    {.Name = "QueueTimeout",
     .Type = T::Number,
     .Field = &O::QueueTimeout,
     .Default = "480",
     .Help = "The minutes a message may stay in the queue before it is returned to its "
             "sender.",
     .Min = 0},
    {.Name = "Multiple",
     .Type = T::Number,
     .Field = &O::Multiple,
     .Default = "5",
     .Help = "Queue deliveries run side by side: a new one starts while at most this many "
             "run.",
     .Min = 1,
     .Bounds = B::Ignored},
    {.Name = "Order",
     .Type = T::Choice,
     .Field = {},
     .Default = "AllowDeny",
     .Help = "Which host list decides first: AllowDeny, only AllowHosts may relay; DenyAllow, "
             "a host of DenyHosts is refused before AllowHosts is asked.",
     .Choices = kOrders,
     .GetChoice = [](const O& o) { return static_cast<int>(o.Order); },
     .SetChoice = [](O& o, int choice) { o.Order = static_cast<TOrder>(choice); }},
    {.Name = "AllowHosts",
     .Type = T::HostList,
     .Field = &O::AllowHosts,
     .Default = "127.0.0.1",
     .Help = "The hosts that may relay mail to other hosts: addresses, networks "
             "(192.168.0.0/24, 2001:db8::/32), ranges (10.0.0.1-10.0.0.9), host names or all "
             "(every peer of both families).",
     .ValidHost = IsHost},
    {.Name = "DenyHosts",
     .Type = T::HostList,
     .Field = &O::DenyHosts,
     .Default = "all",
     .Help = "The hosts refused relaying, in the forms of AllowHosts.",
     .ValidHost = IsHost},
    {.Name = "PopBeforeSmtp",
     .Type = T::Number,
     .Field = &O::PopBeforeSmtp,
     .Default = "0",
     .Help = "Minutes a POP3 login lets its address relay; 0 off.",
     .Min = 0,
     .Bounds = B::Ignored},
    {.Name = "NullFrom",
     .Type = T::Flag,
     .Field = &O::NullFrom,
     .Default = "",
     .Help = "0: the null sender <> of delivery reports is refused; 1: taken, and senders "
             "without a domain as well. Without the line <> is taken and a sender without a "
             "domain only with NullDomainFrom=1; the line is written once it is set.",
     .Min = 0,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "NullDomainFrom",
     .Type = T::Flag,
     .Field = &O::NullDomainFrom,
     .Default = "0",
     .Help = "1: a sender without a domain is taken in MAIL.",
     .Min = 0,
     .Bounds = B::Ignored},
    {.Name = "Pop3BindAddr",
     .Type = T::List,
     .Field = &O::Pop3BindAddr,
     .Default = "",
     .Help = "The addresses the POP3 server listens on, one listener each, in the forms of "
             "SmtpBindAddr.",
     .MaxValues = kMaxListEntries},
    {.Name = "Pop3Port",
     .Type = T::Number,
     .Field = &O::Pop3Port,
     .Default = "110",
     .Help = "The port of every POP3 listener.",
     .Min = 1,
     .Max = 65535},
    {.Name = "Pop3Resolve",
     .Type = T::Flag,
     .Field = &O::Pop3Resolve,
     .Default = "0",
     .Help = "1: the host names of POP3 peers are looked up for the log.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored},
    {.Name = "Pop3GreetingMessage",
     .Type = T::Template,
     .Field = &O::Pop3GreetingMessage,
     .Default = "\"$p (Version $v) ready\"",
     .Help = "The POP3 greeting: $p the program, $v its version."},
    {.Name = "AuthTimeOut",
     .Type = T::Number,
     .Field = &O::AuthTimeOut,
     .Default = "30",
     .Help = "Seconds of pause after a failed POP3 login.",
     .Min = 0,
     .Bounds = B::Ignored},
    {.Name = "Apop",
     .Type = T::Number,
     .Field = &O::Apop,
     .Default = "0",
     .Help = "POP3 logins: 0 USER and PASS, 1 APOP, 2 both.",
     .Min = 0,
     .Max = 2,
     .Bounds = B::Ignored},
    {.Name = "ConnectionsPerHost",
     .Type = T::Number,
     .Field = &O::ConnectionsPerHost,
     .Default = "20",
     .Help = "Sessions one peer address may hold at once on one server port (an IPv6 peer "
             "counts with its whole network of Ipv6PeerPrefix); 0 no bound.",
     .Min = 0,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "Ipv6PeerPrefix",
     .Type = T::Number,
     .Field = &O::Ipv6PeerPrefix,
     .Default = "64",
     .Help = "The leading bits of the IPv6 network whose addresses count as one peer for "
             "ConnectionsPerHost, the login blocks and greylisting, since a host there "
             "commonly holds a whole /64; 128 counts each address. IPv4 peers count per "
             "address (greylisting per /24).",
     .Min = 32,
     .Max = 128,
     .Bounds = B::Clamped,
     .Written = W::WhenSet},
    {.Name = "TlsCertFile",
     .Type = T::File,
     .Field = &O::TlsCertFile,
     .Default = "",
     .Help = "The certificate chain the servers offer TLS with (PEM); TLS is offered once it "
             "and its key are set.",
     .Written = W::WhenSet},
    {.Name = "TlsKeyFile",
     .Type = T::File,
     .Field = &O::TlsKeyFile,
     .Default = "",
     .Help = "The private key of TlsCertFile (PEM).",
     .Written = W::WhenSet},
    {.Name = "TlsCaFile",
     .Type = T::File,
     .Field = &O::TlsCaFile,
     .Default = "",
     .Help = "Certificates trusted beside the system's when smart hosts, remote POP3 "
             "servers, exchangers under MTA-STS and their policy servers are checked (PEM).",
     .Written = W::WhenSet},
    {.Name = "Dane",
     .Type = T::Flag,
     .Field = &O::Dane,
     .Default = "1",
     .Help = "1: a mail exchanger with TLSA records in DNSSEC-signed DNS (_25._tcp.NAME) gets "
             "mail only over TLS with a certificate that matches them; when its TLSA records "
             "are bogus or can't be looked up, its mail stays queued. 0: TLS to exchangers is "
             "opportunistic.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "MtaSts",
     .Type = T::Flag,
     .Field = &O::MtaSts,
     .Default = "1",
     .Help = "1: a recipient domain that publishes an MTA-STS policy (_mta-sts TXT record, the "
             "policy from https://mta-sts.DOMAIN/.well-known/mta-sts.txt, kept in the folder "
             "mta-sts of the data directory while it lasts) gets its mail, in mode enforce, only "
             "on the exchangers the policy names, over TLS with a certificate valid for their "
             "names (the system's CA store and TlsCaFile); mode testing only logs what would "
             "fail. Exchangers with DANE follow their TLSA records instead. 0: no policy is "
             "looked up.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "SmtpsPort",
     .Type = T::Number,
     .Field = &O::SmtpsPort,
     .Default = "0",
     .Help = "A port for SMTP with TLS from the first byte (465) on every SMTP address; 0 off.",
     .Min = 0,
     .Max = 65535,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "SubmissionPort",
     .Type = T::Number,
     .Field = &O::SubmissionPort,
     .Default = "0",
     .Help = "A port for mail submission (587), where relaying needs AUTH; 0 off.",
     .Min = 0,
     .Max = 65535,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "Pop3sPort",
     .Type = T::Number,
     .Field = &O::Pop3sPort,
     .Default = "0",
     .Help = "A port for POP3 with TLS from the first byte (995) on every POP3 address; 0 off.",
     .Min = 0,
     .Max = 65535,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "SmtpStartTls",
     .Type = T::Flag,
     .Field = &O::SmtpStartTls,
     .Default = "1",
     .Help = "1: STARTTLS is offered on SmtpPort and SubmissionPort once TLS is set up.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "Pop3Stls",
     .Type = T::Flag,
     .Field = &O::Pop3Stls,
     .Default = "1",
     .Help = "1: STLS is offered on Pop3Port once TLS is set up.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "Pop3TlsLogin",
     .Type = T::Flag,
     .Field = &O::Pop3TlsLogin,
     .Default = "0",
     .Help = "1: USER, PASS and APOP are refused before TLS. Without it a POP3 password may "
             "cross the network in clear.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "ImapBindAddr",
     .Type = T::List,
     .Field = &O::ImapBindAddr,
     .Default = "",
     .Help = "The addresses the IMAP server listens on, one listener each; no IMAP until one "
             "is named.",
     .Written = W::WhenSet,
     .MaxValues = kMaxListEntries},
    {.Name = "ImapPort",
     .Type = T::Number,
     .Field = &O::ImapPort,
     .Default = "143",
     .Help = "The port of every IMAP listener.",
     .Min = 1,
     .Max = 65535,
     .Written = W::WhenSet},
    {.Name = "ImapsPort",
     .Type = T::Number,
     .Field = &O::ImapsPort,
     .Default = "993",
     .Help = "A port for IMAP with TLS from the first byte on every IMAP address; 0 off.",
     .Min = 0,
     .Max = 65535,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "ImapStartTls",
     .Type = T::Flag,
     .Field = &O::ImapStartTls,
     .Default = "1",
     .Help = "1: STARTTLS is offered on ImapPort once TLS is set up.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "ImapTlsLogin",
     .Type = T::Flag,
     .Field = &O::ImapTlsLogin,
     .Default = "1",
     .Help = "1: no IMAP password before TLS except from the loopback addresses (LOGINDISABLED "
             "then); 0 takes passwords in clear.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "ImapServerTimeOut",
     .Type = T::Number,
     .Field = &O::ImapServerTimeOut,
     .Default = "1800",
     .Help = "Seconds an IMAP session may stay silent between commands (IDLE ends after 30 "
             "minutes as well).",
     .Min = 30,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "ImapSessions",
     .Type = T::Number,
     .Field = &O::ImapSessions,
     .Default = "2000",
     .Help = "Logged-in IMAP sessions that may run at once. They count apart from the SMTP and "
             "POP3 sessions and no longer toward ConnectionsPerHost, so that the phones of an "
             "office behind one address can all wait for new mail.",
     .Min = 1,
     .Max = 100000,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "ImapSessionsPerUser",
     .Type = T::Number,
     .Field = &O::ImapSessionsPerUser,
     .Default = "10",
     .Help = "Logged-in IMAP sessions one user may hold at once from one address; 0 no bound.",
     .Min = 0,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "Postmaster",
     .Type = T::Text,
     .Field = &O::Postmaster,
     .Default = "",
     .Help = "The user whose mailbox receives the mail for postmaster and abuse when no user "
             "or alias has those names; without a value the first user of user.conf, or a "
             "mailbox of its own while there is no user.",
     .Written = W::WhenSet},
    {.Name = "PlainAuthHosts",
     .Type = T::List,
     .Field = &O::PlainAuthHosts,
     .Default = "",
     .Help = "The smart hosts and remote POP3 servers, by name or address, that get their user "
             "and password without TLS when they offer none. Any other server off the loopback "
             "addresses that offers no STARTTLS or STLS gets no credentials: its message stays "
             "queued, or its account is not fetched.",
     .Written = W::WhenSet},
    {.Name = "AcmeNames",
     .Type = T::List,
     .Field = &O::AcmeNames,
     .Default = "",
     .Help = "The host names of the certificate the servers get over ACME (RFC 8555) and "
             "renew by themselves, the first its subject; without a value (and without "
             "AcmeAcceptTerms=1) no CA is contacted and TlsCertFile is served.",
     .Written = W::WhenSet,
     .MaxValues = kMaxAcmeNames},
    {.Name = "AcmeAcceptTerms",
     .Type = T::Flag,
     .Field = &O::AcmeAcceptTerms,
     .Default = "0",
     .Help = "1: the terms of service of the CA of AcmeDirectory are accepted, which the CA "
             "asks for before it opens an account.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "AcmeDirectory",
     .Type = T::Text,
     .Field = &O::AcmeDirectory,
     .Default = "https://acme-v02.api.letsencrypt.org/directory",
     .Help = "The directory address (https) of the ACME CA.",
     .Written = W::WhenSet},
    {.Name = "AcmeContact",
     .Type = T::List,
     .Field = &O::AcmeContact,
     .Default = "",
     .Help = "Mail addresses the CA may write to about the account (expiry notices, "
             "problems), separated by blanks.",
     .Written = W::WhenSet,
     .MaxValues = kMaxListEntries},
    {.Name = "AcmeChallenge",
     .Type = T::Choice,
     .Field = {},
     .Default = "auto",
     .Help = "How the names are proven: tls-alpn-01 on AcmeTlsPort (RFC 8737), http-01 on "
             "AcmeHttpPort or through AcmeWebroot, or auto: http-01 through AcmeWebroot when "
             "it is set, else tls-alpn-01 while AcmeTlsPort is free, else http-01.",
     .Written = W::WhenSet,
     .Choices = kChallenges,
     .GetChoice = [](const O& o) { return static_cast<int>(o.AcmeChallenge); },
     .SetChoice = [](O& o, int choice) { o.AcmeChallenge = static_cast<TAcmeChallenge>(choice); }},
    {.Name = "AcmeHttpPort",
     .Type = T::Number,
     .Field = &O::AcmeHttpPort,
     .Default = "80",
     .Help = "The port of the http-01 listener, which opens on every address only while a "
             "challenge is pending and answers nothing but the challenge.",
     .Min = 1,
     .Max = 65535,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "AcmeTlsPort",
     .Type = T::Number,
     .Field = &O::AcmeTlsPort,
     .Default = "443",
     .Help = "The port of the tls-alpn-01 listener, open on every address only while a "
             "challenge is pending.",
     .Min = 1,
     .Max = 65535,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "AcmeWebroot",
     .Type = T::File,
     .Field = &O::AcmeWebroot,
     .Default = "",
     .Help = "The document folder of a web server that already holds port 80: http-01 "
             "answers are written below its .well-known/acme-challenge/ and removed after.",
     .Written = W::WhenSet},
    {.Name = "AcmeKeyType",
     .Type = T::Choice,
     .Field = {},
     .Default = "ecdsa",
     .Help = "The key of each new certificate and of a new account: ecdsa (P-256) or rsa "
             "(2048 bits).",
     .Written = W::WhenSet,
     .Choices = kKeyTypes,
     .GetChoice = [](const O& o) { return static_cast<int>(o.AcmeKeyType); },
     .SetChoice = [](O& o, int choice) { o.AcmeKeyType = static_cast<TAcmeKeyType>(choice); }},
    {.Name = "AcmeRetry",
     .Type = T::Number,
     .Field = &O::AcmeRetry,
     .Default = "60",
     .Help = "Seconds before the first retry after a failed order; each further failure "
             "doubles the wait, up to a day.",
     .Min = 1,
     .Max = 86400,
     .Bounds = B::Clamped,
     .Written = W::WhenSet},
    {.Name = "MailAuth",
     .Type = T::Flag,
     .Field = &O::MailAuth,
     .Default = "1",
     .Help = "1: mail received from outside (neither from AllowHosts nor after a login) has "
             "the SPF of its sender and HELO name and its DKIM signatures checked, and gets an "
             "Authentication-Results field with the outcome (earlier ones that claim this "
             "server's name are removed); 0: received mail is left as it came.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "SpfReject",
     .Type = T::Flag,
     .Field = &O::SpfReject,
     .Default = "0",
     .Help = "1: a sender whose domain's SPF record says the client may not send for it (fail) "
             "is refused at MAIL with 550; 0: the outcome is only recorded.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "DmarcReject",
     .Type = T::Choice,
     .Field = {},
     .Default = "reject",
     .Help = "What becomes of received mail that fails the DMARC policy p=reject of its From "
             "domain (neither an SPF pass nor a DKIM signature of that domain): reject refuses "
             "it at the end of the data with 550 5.7.1 and the reason; mark delivers it with "
             "an X-Spam-Flag: YES field; deliver delivers it with only its "
             "Authentication-Results.",
     .Written = W::WhenSet,
     .Choices = kDmarcActions,
     .GetChoice = [](const O& o) { return static_cast<int>(o.DmarcReject); },
     .SetChoice = [](O& o, int choice) { o.DmarcReject = static_cast<TDmarcAction>(choice); }},
    {.Name = "DmarcQuarantine",
     .Type = T::Choice,
     .Field = {},
     .Default = "mark",
     .Help = "The same for mail failing a policy of p=quarantine (and a p=reject policy whose "
             "pct= share leaves the message out). Domains without a DMARC record are never "
             "affected.",
     .Written = W::WhenSet,
     .Choices = kDmarcActions,
     .GetChoice = [](const O& o) { return static_cast<int>(o.DmarcQuarantine); },
     .SetChoice = [](O& o, int choice) { o.DmarcQuarantine = static_cast<TDmarcAction>(choice); }},
    {.Name = "SrsSecretFile",
     .Type = T::File,
     .Field = &O::SrsSecretFile,
     .Default = "srs.secret",
     .Help = "The file of the secret that keys the SRS addresses: mail an alias forwards to "
             "another host from a sender outside the local domains leaves with the sender "
             "SRS0=HASH=DAY=DOMAIN=USER@ALIASDOMAIN, and bounces to such an address within 21 "
             "days go on to the original sender. Made with a random secret (mode 0600) when "
             "it is missing; relative to the data directory.",
     .Written = W::WhenSet},
    {.Name = "DkimSign",
     .Type = T::Flag,
     .Field = &O::DkimSign,
     .Default = "1",
     .Help = "1: mail of a sender in a local domain, from AllowHosts or after a login, is "
             "signed with DKIM as it goes into the queue for another host, with each key of its "
             "From domain (dkim/DOMAIN/SELECTOR.pem in the data directory, made by pelmar dkim "
             "keygen; no key, no signature); 0: nothing is signed.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "Milters",
     .Type = T::List,
     .Field = &O::Milters,
     .Default = "",
     .Help = "The mail filters every message received over SMTP passes, in this order, each "
             "inet:ADDRESS:PORT or unix:/PATH, optionally followed by ,timeout=SECONDS and "
             ",fail=tempfail (the default: while the filter is down or slow, mail is answered "
             "451 and comes again later) or ,fail=accept (mail goes on without it).",
     .Written = W::WhenSet},
    {.Name = "DnsBlocklists",
     .Type = T::List,
     .Field = &O::DnsBlocklists,
     .Default = "",
     .Help = "DNS lists asked for the address of every SMTP client on the SMTP port, each "
             "ZONE[=PATTERN][*WEIGHT]: the answers that count (each octet a number, [N..M] or "
             "[N;M]; without one any 127.0.0.0/8 answer but the 127.255.255.x refusals of the "
             "list) and the weight of a listing (default 1; negative for an allowlist). A "
             "client whose weights add up to DnsBlocklistThreshold is refused with 554 and the "
             "list's text. Clients of AllowHosts and the submission ports are never asked "
             "about. The lists are asked through this server's own resolver.",
     .Written = W::WhenSet},
    {.Name = "DnsDomainBlocklists",
     .Type = T::List,
     .Field = &O::DnsDomainBlocklists,
     .Default = "",
     .Help = "DNS lists of domains, in the form of DnsBlocklists, asked for the domain of the "
             "sender at MAIL FROM; a sender whose weights add up to DnsBlocklistThreshold is "
             "refused with 554. Logged-in senders and AllowHosts are never asked about.",
     .Written = W::WhenSet},
    {.Name = "DnsBlocklistThreshold",
     .Type = T::Number,
     .Field = &O::DnsBlocklistThreshold,
     .Default = "1",
     .Help = "The sum of the weights of the DNS lists that list a client or a sender domain "
             "from which it is refused.",
     .Min = 1,
     .Max = 1000,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "Greylisting",
     .Type = T::Flag,
     .Field = &O::Greylisting,
     .Default = "0",
     .Help = "1: mail from outside is greylisted: the first try of each client network (/24, "
             "IPv6 the network of Ipv6PeerPrefix), sender and recipient is answered 451 and passes "
             "when tried again "
             "after GreylistDelay (and within two days); a network that retried so passes at "
             "once for 35 days after its last message. AllowHosts, logged-in senders, the "
             "submission ports and clients an allowlist of DnsBlocklists names are never "
             "greylisted. The state is kept in GREYLIST.DB of the data directory, at most "
             "100,000 entries.",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "GreylistDelay",
     .Type = T::Number,
     .Field = &O::GreylistDelay,
     .Default = "300",
     .Help = "Seconds a greylisted first try must wait before its retry passes.",
     .Min = 1,
     .Max = 86400,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "LoginFailures",
     .Type = T::Number,
     .Field = &O::LoginFailures,
     .Default = "10",
     .Help = "Failed logins (SMTP AUTH, POP3, IMAP) from one address (an IPv6 one with its "
             "network of Ipv6PeerPrefix) within LoginFailureWindow that block the address for "
             "LoginBlockTime; as many for one "
             "account from one address block that account from there. Loopback addresses are "
             "never counted, and those of AllowHosts are blocked account by account only. 0: "
             "no blocks.",
     .Min = 0,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "LoginFailureWindow",
     .Type = T::Number,
     .Field = &O::LoginFailureWindow,
     .Default = "600",
     .Help = "Seconds within which failed logins count together.",
     .Min = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "LoginBlockTime",
     .Type = T::Number,
     .Field = &O::LoginBlockTime,
     .Default = "600",
     .Help = "Seconds a first block lasts; each further block of the same address or account "
             "lasts twice the one before, up to LoginBlockMax. Blocks outlast restarts; pelmar "
             "block list shows them and pelmar block remove lifts one.",
     .Min = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "LoginBlockMax",
     .Type = T::Number,
     .Field = &O::LoginBlockMax,
     .Default = "86400",
     .Help = "Seconds the longest block lasts.",
     .Min = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "JunkFolder",
     .Type = T::Flag,
     .Field = &O::JunkFolder,
     .Default = "0",
     .Help = "What becomes of a message marked as spam (X-Spam: Yes of rspamd, X-Spam-Flag: "
             "YES of SpamAssassin or of a DMARC quarantine): 0 it is delivered with the marking "
             "header fields only; 1 each local user's copy goes to the user's Junk folder, where "
             "the user has one (made at the first IMAP login).",
     .Min = 0,
     .Max = 1,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
    {.Name = "MilterTimeOut",
     .Type = T::Number,
     .Field = &O::MilterTimeOut,
     .Default = "30",
     .Help = "Seconds a mail filter may take for its connection and for each answer, where "
             "its entry in Milters names no timeout.",
     .Min = 1,
     .Max = 3600,
     .Bounds = B::Ignored,
     .Written = W::WhenSet},
};

// The one way to the rows above: defaults, reading, writing and the documentation all go through
// this table, so a key added to kRows reaches the four of them without further code here.
const TSettingTable<O>& Table() {
  // Built at the first call and kept until the program ends. The language makes this
  // initialization happen once even when several threads arrive together, and the table is const
  // afterwards, so callers need no lock of their own.
  static const TSettingTable<O> table(kRows, TFile::kLineCapacity);
  return table;
}

// The refusals of CheckPassword. They are complete sentences for the user, and RegisterUsers in
// mail.cpp puts the same text into its log line in front of the user's name.
const TSjisText kSameAsUser("ユ-ザ名と同一のパスワードは指定できません。");
// Unlike its neighbours this one is a format string: CheckPassword fills the %d with ChpsMax, an
// int. A changed wording has to keep exactly that one conversion, and a literal percent sign would
// have to be doubled.
const TSjisText kTooShort("パスワードは、%d 文字以上必要です。");
// No setting switches this refusal off, and the same holds for the one about control characters;
// the other texts each belong to a rule with its own key.
const TSjisText kBlank("パスワードに空白は指定できません。");
const TSjisText kNoDigit("パスワードには、数字が含まれている必要があります。");
const TSjisText kNoUpper("パスワードには、英大文字が含まれている必要があります。");
const TSjisText kNoLower("パスワードには、英小文字が含まれている必要があります。");
const TSjisText kNoMark("パスワードには、記号が含まれている必要があります。");
const TSjisText kControl("パスワードに制御文字は指定できません。");

// True when the password is the beginning of the user name, ignoring case. For the user "taro" the
// passwords "taro", "Tar" and "T" match, while "taro1" and "aro" do not. An empty password begins
// every name, so it matches too.
bool BeginsUserName(std::string_view password, std::string_view user) {
  // A longer password can't be a beginning of the name. Leaving here also keeps user[i] below
  // inside the name, since the loop runs over the length of the password.
  if (password.size() > user.size()) return false;
  // The casts to unsigned char are needed: std::tolower is only defined for values of that range
  // and EOF, and bytes from 0x80 on are negative where char is signed.
  for (size_t i = 0; i < password.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(password[i])) !=
        std::tolower(static_cast<unsigned char>(user[i])))
      return false;
  // Reached when no byte differed, which includes the empty password, for which the loop never
  // ran.
  return true;
}

}  // namespace

// Gives every option its default, so an object is usable before or without a settings file.
// DataDir is stored first and with its closing slash, because the file names below and those in
// mail.cpp are made by plain concatenation: DataDir + "acme/account.key".
TMailOption::TMailOption(std::string dataDir) : DataDir(settings::WithSlash(std::move(dataDir))) {
  // This passes the member DataDir, not the parameter dataDir, whose text was moved away in the
  // initializer and may no longer be used for its value.
  Table().Defaults(*this, DataDir);
}

namespace {

// Values of a list that `valid` refuses are left out, each a logged problem.
void LeaveOutInvalid(std::vector<std::string>& values, const char* key, const std::string& path,
                     std::vector<TConfProblem>& problems,
                     bool (*valid)(const std::string&, std::string&)) {
  // The values that stay keep their order, which matters for Milters, where messages pass the
  // filters in the order of the list. The condition runs once for each value, so its side effect,
  // the logged problem, also comes once per refused entry and in list order.
  std::erase_if(values, [&](const std::string& value) {
    // A fresh text for each value, so the reason given for one entry can't turn up in the problem
    // of the next.
    std::string error;
    // False means that the value is not erased. A valid entry stays as the text it was written as;
    // the parsed form is not kept.
    if (valid(value, error)) return false;
    // The line is put together again from the key and this one value, not copied from the file.
    // With two filters in "Milters" of which only the second is malformed, the problem shows
    // "Milters=" and the second entry alone.
    const std::string line = std::string(key) + "=" + value;
    // Each problem carries two texts: a readable one with the parser's reason and the consequence,
    // and a short "Syntax Error [path:key=value]". The string overload of ReadMailConf gets its
    // log lines from such problems through LoggedTexts.
    problems.push_back({path, 0, line + ": " + error + "; it is left out",
                        Format("Syntax Error [%s:%s]", path.c_str(), line.c_str())});
    // Only the refused value goes. The others in the same list still take effect, so one mistyped
    // entry does not switch off the remaining filters or lists.
    return true;
  });
}

// Adapts the filter address parser to the form LeaveOutInvalid takes: true when there is a result,
// and otherwise the parser's reason in error. The parsed address is dropped, since the options
// hold the entries as text.
bool ValidMilter(const std::string& value, std::string& error) {
  return ParseMilterAddress(value, error).has_value();
}

// The same adapter for the entries of both DNS list keys, which share one syntax. Its signature
// has to stay that of ValidMilter, because LeaveOutInvalid takes a plain function pointer.
bool ValidDnsList(const std::string& value, std::string& error) {
  return ParseDnsList(value, error).has_value();
}

}  // namespace

// Reads the file into options and then removes list entries that the table's own types can't
// judge: to the table, Milters and the DNS lists are lists of words. Problems of both steps are
// added to the caller's vector, with those of the table in front.
bool ReadMailConf(TMailOption& options, const std::string& path,
                  std::vector<TConfProblem>& problems) {
  // The reading has to come first, since the checks below work on the lists it fills. Its result
  // is kept aside so that the checks run whether the reading succeeded or not.
  const bool read = Table().Read(options, path, problems);
  // The key is passed as text only for the problem's message. The list that is checked is the
  // member in front of it, so the two have to be changed together.
  LeaveOutInvalid(options.Milters, "Milters", path, problems, ValidMilter);
  LeaveOutInvalid(options.DnsBlocklists, "DnsBlocklists", path, problems, ValidDnsList);
  LeaveOutInvalid(options.DnsDomainBlocklists, "DnsDomainBlocklists", path, problems, ValidDnsList);
  // The result tells only how the reading of the file went. Entries that were left out don't turn
  // it into false; a caller who wants to know of them has to look at problems.
  return read;
}

// The form for callers that only want lines for a log; the type of the last argument selects it.
// ReadOptions in mail.cpp uses it before the mail log exists, as the log's folder and level are
// themselves options, and the constructor writes the collected lines once the log is open.
bool ReadMailConf(TMailOption& options, const std::string& path, std::vector<std::string>& errors) {
  // A separate vector, because the other overload reports structured problems; they are turned
  // into text only after the reading and all list checks are done.
  std::vector<TConfProblem> problems;
  const bool read = ReadMailConf(options, path, problems);
  // The texts are appended, so whatever the caller had already collected in errors stays in front
  // of them.
  for (std::string& text : LoggedTexts(problems)) errors.push_back(std::move(text));
  return read;
}

// Writes the options by the same rows that read them. An option without a row in kRows would be
// neither read nor written.
bool WriteMailConf(const TMailOption& options, const std::string& path) {
  // The second object is made on the spot and holds nothing but the defaults, which gives the
  // table something to compare the current values with. It is built on the same DataDir because
  // the defaults are set with that folder at hand; another folder could make untouched values look
  // changed.
  return Table().Write(options, TMailOption(options.DataDir), path);
}

// The documentation comes from the Help, Default and range entries of the rows themselves, so a
// changed default or limit has to be corrected in no second place, but a Help text that repeats a
// number in words has to be changed by hand.
std::vector<TSettingDoc> MailConfDocs() { return Table().Docs(); }

// Returns the first refusal in a fixed order, or nothing when the password is accepted. With the
// default settings and the user "taro", "Ab1!" is refused as too short (4 of 8 bytes), "abcdefg1"
// passes the length but lacks an upper-case letter, and "Abcdefg1!" is accepted.
// TMail::CheckPassword passes its own options to this function.
std::optional<std::string> CheckPassword(const TMailOption& o, std::string_view user,
                                         std::string_view password) {
  // This has to stand before the rules, since a word of two lower-case letters would fail the
  // default ones for length, digit, upper case and mark. The comparison is exact: "No" is treated
  // as an ordinary password.
  if (password == "no") return std::nullopt;  // marks a user without POP3 access
  // This is tested before the length, so a short beginning of the name is answered with this
  // refusal: "tar" for the user "taro" gets this text, although it is too short as well. An empty
  // password also ends here while ChpsJoe is on.
  if (o.ChpsJoe && BeginsUserName(password, user)) return kSameAsUser.str();
  // ChpsMax is the least length, whatever its name says: at 8, seven bytes are refused and eight
  // pass. The test for more than 0 switches the rule off at 0 and comes before the cast, which
  // would turn a negative number into a huge size.
  if (o.ChpsMax > 0 && password.size() < static_cast<size_t>(o.ChpsMax))
    return Format(kTooShort.c_str(), o.ChpsMax);
  // This test does not depend on an option. Together with the next one it comes before the count
  // of character kinds, so neither a blank nor a control character can pass for the required mark.
  if (password.find(' ') != std::string_view::npos) return kBlank.str();
  // It could not be stored and read back as it is.
  if (HoldsControl(password)) return kControl.str();
  // The four kinds are collected in one pass and judged afterwards, so the refusal a user sees
  // depends on the order of the rules below and not on the order of the characters in the
  // password.
  bool digit = false, upper = false, lower = false, mark = false;
  // The loop goes byte by byte, not character by character: a character of two bytes is classified
  // twice, each byte on its own.
  for (char c : password) {
    // The ranges are spelled out instead of using isdigit and isupper, so the outcome does not
    // depend on the locale. Whatever is outside the three ASCII ranges counts as a mark, and that
    // includes bytes from 0x80 on, whether char is signed or not.
    if (c >= '0' && c <= '9') digit = true;
    else if (c >= 'A' && c <= 'Z') upper = true;
    else if (c >= 'a' && c <= 'z') lower = true;
    else mark = true;
  }
  // Each kind is demanded only when its own option is set. A password that lacks several gets just
  // the first refusal: "--------" is told of the missing digit, and the upper-case letter comes up
  // only after that is mended.
  if (o.ChpsNum && !digit) return kNoDigit.str();
  if (o.ChpsLarge && !upper) return kNoUpper.str();
  if (o.ChpsSmall && !lower) return kNoLower.str();
  // With ChpsMark off, marks are still allowed; the option decides only whether one is required.
  if (o.ChpsMark && !mark) return kNoMark.str();
  // No value means accepted, so the result reads the opposite way to a bool: RegisterUsers skips
  // the user when the returned optional holds something.
  return std::nullopt;
}

// Names alone are not enough, the CA's terms must be accepted too. The engine asks this before it
// starts the ACME client, and StartListeners also uses it to open TLS ports that have no
// certificate yet, so a change here moves both.
bool AcmeOn(const TMailOption& o) { return !o.AcmeNames.empty() && o.AcmeAcceptTerms != 0; }

// Only names the place of the pair and does not look whether the files exist;
// ServerCertificateFiles does that. With the data directory "/srv/mail/" the chain is
// "/srv/mail/acme/current/cert.pem".
TCertificateFiles AcmeCertificateFiles(const TMailOption& o) {
  // The values fill the members in the order Chain, Key, Acme. The true at the end is what makes
  // ReloadServerTls leave warnings about the expiry of this certificate to the ACME client.
  return {o.DataDir + "acme/current/cert.pem", o.DataDir + "acme/current/key.pem", true};
}

// The account key lies in acme/ itself and not in acme/current/ with the certificate pair, so the
// two can be replaced independently of each other.
std::string AcmeAccountKeyFile(const TMailOption& o) { return o.DataDir + "acme/account.key"; }

// Chooses the pair the servers offer: the ACME client's once both of its files are there,
// otherwise the configured one. The files are looked up anew at each call, so a ReloadServerTls
// after the first certificate arrives moves from TlsCertFile to the ACME pair without a change of
// the options.
TCertificateFiles ServerCertificateFiles(const TMailOption& o) {
  if (AcmeOn(o)) {
    TCertificateFiles acme = AcmeCertificateFiles(o);
    // With this argument is_regular_file reports a failure here instead of throwing. The code
    // itself is not looked at: a folder that can't be read gives false, which leads to the
    // configured files just as a missing one does.
    std::error_code error;
    // Both files have to exist, and they are taken or left as a pair. A certificate without its
    // key, or one side from ACME and the other from the settings, would not match and could not be
    // loaded.
    if (std::filesystem::is_regular_file(acme.Chain, error) &&
        std::filesystem::is_regular_file(acme.Key, error))
      return acme;
  }
  // The configured paths are placed in the data directory here as well, so that options that went
  // through ReadMailConf alone, without the step ReadOptions adds, also give usable names. The
  // false marks a pair that no ACME client renews, for which the engine itself warns of the
  // expiry.
  return {InDataDir(o.DataDir, o.TlsCertFile), InDataDir(o.DataDir, o.TlsKeyFile), false};
}

namespace {

// Judges by the settings alone, for the two warnings below, and opens no file. A configured
// certificate that can't be read counts as set up, and so does ACME before its first certificate
// has arrived.
bool TlsSetUp(const TMailOption& o) {
  // A certificate without a key, or a key without a certificate, is not enough; ACME makes up for
  // both, since it brings its own pair.
  return (!o.TlsCertFile.empty() && !o.TlsKeyFile.empty()) || AcmeOn(o);
}

}  // namespace

// Gives a warning text, or nothing when there is no reason for one. With a certificate and key set
// and one POP3 address named, the defaults Apop=0 and Pop3TlsLogin=0 lead to the warning; setting
// Pop3TlsLogin=1 ends it.
std::optional<std::string> Pop3PasswordsInClear(const TMailOption& o) {
  // Apop is 0 for USER and PASS, 1 for APOP and 2 for both, so every value but 1 lets a password
  // itself cross the network.
  const bool userPass = o.Apop != 1;
  // Each of these conditions alone makes the warning pointless: without TLS its advice could not
  // be followed, without an address no POP3 listener exists, with Pop3TlsLogin the logins before
  // TLS are already refused, and with APOP alone no password is sent. Without TLS set up the
  // function is therefore silent, even though passwords are then in clear too.
  if (!TlsSetUp(o) || o.Pop3BindAddr.empty() || o.Pop3TlsLogin != 0 || !userPass)
    return std::nullopt;
  return "POP3 takes USER and PASS in clear from any address although TLS is set up; "
         "Pop3TlsLogin=1 refuses them before TLS";
}

// Warns when TLS and ImapTlsLogin don't fit together, in either direction. Of the four
// combinations two give a text: TLS without the login rule, where passwords may travel in clear,
// and the login rule without TLS, where users on other hosts can't log in. No IMAP address means
// no listener and no warning.
std::optional<std::string> ImapLoginWarning(const TMailOption& o) {
  if (o.ImapBindAddr.empty()) return std::nullopt;
  const bool tls = TlsSetUp(o);
  // This case needs a deliberate setting, because ImapTlsLogin is 1 by default; POP3 has the
  // opposite default, so there the matching warning appears without one.
  if (tls && o.ImapTlsLogin == 0)
    return "IMAP takes passwords in clear from any address although TLS is set up; "
           "ImapTlsLogin=1 refuses them before TLS";
  // This is what a new installation meets when only ImapBindAddr is filled in: ImapTlsLogin is 1
  // and no certificate is set. The text explains why logins work on the machine itself and fail
  // from elsewhere.
  if (!tls && o.ImapTlsLogin != 0)
    return "IMAP takes passwords from the loopback addresses only until TLS is set up "
           "(TlsCertFile and TlsKeyFile, or ACME)";
  // What remains is TLS with the login rule on, and neither of the two. The second also takes
  // passwords in clear, but with no TLS set up that is what ImapTlsLogin=0 asks for, so nothing is
  // reported.
  return std::nullopt;
}

}  // namespace pelmar
