// Command-line parsing and the help text.
#include "app/commandline.h"

#include "app/datadir.h"

namespace pelmar {

namespace {

// The first word of a command must be one of these. A new noun has to be added here too, or
// ParseCommandLine refuses it as an unknown command.
const char* const kVerbNouns[] = {"user", "alias", "queue", "block", "dkim", "check", "log"};

// The comparison is exact and minds case: "user" is a noun, "User" and "users" are not.
bool IsVerbNoun(const std::string& word) {
  for (const char* noun : kVerbNouns)
    if (word == noun) return true;
  return false;
}

}  // namespace

// Works in two passes: the loop sorts the arguments into words and flags, and the tests after it
// choose the mode and refuse combinations that don't go together. Look at Error before Mode, since
// a result can carry both: "pelmar foo" gives kAdmin together with the unknown command error.
TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  TCommandLine line;
  // Help and version are only noted during the loop, so a bad option after them still counts:
  // "--help --bogus" ends with the unknown option error, not with the help.
  bool help = false, version = false, optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Words and options may be mixed: "user add --stdin bob" gives the words user, add, bob and
    // sets Stdin. The empty test must stand before arg[0] is looked at, and an empty argument is
    // kept as a word. A lone "-" is a word too.
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      line.Words.push_back(arg);
    } else if (arg == "--") {
      // The marker itself is dropped and everything after it is a word, so "block -- -x" gives
      // block and -x. A second "--" is then kept as a word.
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version" || arg == "-V") {
      version = true;
    } else if (arg == "--service") {
      line.Service = true;
    } else if (arg == "--stdin") {
      line.Stdin = true;
    } else if (arg == "--dns") {
      line.Dns = true;
    } else if (arg == "-f" || arg == "--follow") {
      // Accepted here with whatever words there are; whether it fits the command is known only
      // after the loop, because "-f log" and "log -f" mean the same.
      line.Follow = true;
    } else if (arg == "--data-dir" || arg.rfind("--data-dir=", 0) == 0) {
      if (arg == "--data-dir") {
        // The bound is tested before the next argument is read, so "--data-dir" at the end gives
        // an error instead of a read past the vector.
        if (i + 1 >= args.size()) {
          line.Error = "option '--data-dir' needs a directory";
          return line;
        }
        // Moving i on keeps the directory from being parsed again as a word. The next argument is
        // taken whatever it looks like, even with a leading dash.
        line.DataDir = args[++i];
      } else {
        // sizeof counts the closing zero of the literal, hence the 1 taken off: 12 - 1 = 11
        // characters are skipped, and "--data-dir=/srv" leaves "/srv".
        line.DataDir = arg.substr(sizeof("--data-dir=") - 1);
      }
      // Catches both "--data-dir=" and an empty argument after "--data-dir". When the option is
      // given more than once, the last directory counts.
      if (line.DataDir.empty()) {
        line.Error = "option '--data-dir' needs a directory";
        return line;
      }
    } else {
      // Short options can't be joined: "-hV" equals none of the known ones and ends up here, as
      // does "--data-dirs", which lacks the "=" after the name.
      line.Error = "unknown option '" + arg + "'";
      return line;
    }
  }
  // Help goes before version, and both go before the words, whose checks are then skipped: "pelmar
  // foo --help" shows the help without an error.
  if (help) {
    line.Mode = TCommandLine::TMode::kHelp;
  } else if (version) {
    line.Mode = TCommandLine::TMode::kVersion;
  } else if (!line.Words.empty()) {
    // Only the first problem of the chain is reported, the unknown noun before the options that
    // don't fit it: "foo --service" complains about foo alone.
    if (!IsVerbNoun(line.Words[0])) line.Error = "unknown command '" + line.Words[0] + "'";
    else if (line.Service) line.Error = "--service runs the servers; it takes no command";
    else if (line.Follow && line.Words[0] != "log") line.Error = "-f is for the log command";
    else if (line.Dns && line.Words[0] != "check") line.Error = "--dns is for the check command";
    // Set even when one of the tests above has filled in Error.
    line.Mode = TCommandLine::TMode::kAdmin;
  } else if (line.Stdin) {
    // Reached only without words, help or version. The options of single commands are refused here
    // one at a time, so "--stdin -f" names just --stdin; --service passes, as it belongs to a run
    // without a command.
    line.Error = "--stdin is for the commands that ask for a password";
  } else if (line.Follow) {
    line.Error = "-f is for the log command";
  } else if (line.Dns) {
    line.Error = "--dns is for the check command";
  }
  return line;
}

// The caller passes the lines about the commands, which go under the "Commands" heading. They
// should end with a line end of their own: the text after them starts with "\n", which makes the
// blank line only then.
std::string HelpText(const std::string& verbs) {
  // The options, defaults and port numbers below are plain text, tied to nothing in the code: a
  // change to ParseCommandLine or to a default has to be made here as well. Only the two
  // directories near the end come from constants and follow them. Adjacent literals are joined as
  // they stand, so each line needs its own "\n".
  return std::string(
             "Usage: pelmar [--data-dir DIR] [--service]\n"
             "       pelmar [--data-dir DIR] [--stdin] COMMAND ...\n"
             "       pelmar --help | --version\n"
             "\n"
             "Pelmar is a mail (SMTP, POP3, queue, auto-receive) and name (DNS) server.\n"
             "Without a command it runs the servers headless (log files; errors and\n"
             "warnings also on standard error). pelmar-desktop takes the same options\n"
             "and commands, and runs the servers in a window with a tray icon on a\n"
             "desktop (headless with --service or without a display).\n"
             "\n"
             "Options:\n"
             "  --data-dir DIR  keep every file in DIR (created when missing)\n"
             "  --service       run headless, as the systemd unit pelmar.service does\n"
             "  --stdin         read a password from the first line of standard input\n"
             "                  instead of asking on the terminal without echo\n"
             "  -f, --follow    log: go on showing the lines written to the log\n"
             "  --dns           check: also resolve, from the root, what the DNS tells\n"
             "                  exchangers about the office's mail (MX, the server's\n"
             "                  addresses and reverse names, SPF, DKIM keys, DMARC) and\n"
             "                  print each record to publish; ADDRESS... are the\n"
             "                  addresses the server sends from (default: those of\n"
             "                  ServerName)\n"
             "  -h, --help      show this help and exit\n"
             "  -V, --version   show the version and exit\n"
             "\n"
             "Commands (they work beside a running server; it takes changed settings\n"
             "on its next reload: systemctl reload pelmar, or SIGHUP):\n") +
         verbs +
         "\n"
         "Local mail: bare names and mail for localhost, localhost.localdomain,\n"
         "ServerName, this machine's host names and [listener address]; add mail\n"
         "domains with Domain=NAME... in mail.conf. postmaster and abuse reach the\n"
         "user Postmaster= names, or the first user of user.conf.\n"
         "\n"
         "Certificates: with AcmeNames=NAME... and AcmeAcceptTerms=1 in mail.conf\n"
         "the server gets a certificate for those names from the ACME CA of\n"
         "AcmeDirectory (answering on port 80 or 443 only while the CA checks) and\n"
         "renews it by itself; every TLS listener serves the new one from the next\n"
         "connection on. Otherwise TlsCertFile and TlsKeyFile are served, read again\n"
         "at every reload (a certificate another program renewed). check warns of a\n"
         "certificate that expires within 14 days or does not name ServerName.\n"
         "\n"
         "Listeners: SmtpBindAddr, Pop3BindAddr, ImapBindAddr (mail.conf) and\n"
         "BindAddr (dns.conf) take IPv4 and IPv6 addresses; :: is every address of\n"
         "both families. An IPv6 peer counts with its /64 network (Ipv6PeerPrefix)\n"
         "for ConnectionsPerHost, login blocks, greylisting and RateLimit.\n"
         "\n"
         "IMAP: ImapBindAddr=ADDRESS... in mail.conf serves IMAP on ImapPort (143,\n"
         "STARTTLS unless ImapStartTls=0) and ImapsPort (993, TLS; 0 off) for the\n"
         "users of user.conf. ImapTlsLogin=1 takes no password before TLS except\n"
         "from loopback. ImapSessions (2000) and ImapSessionsPerUser (10, per\n"
         "address) bound the logged-in sessions, ImapServerTimeOut (1800) the\n"
         "silence between commands. user remove also removes the user's folders.\n"
         "\n"
         "Names: the resolver works from the root servers of named.ca and\n"
         "validates answers with DNSSEC from the trust anchors of root.key in the\n"
         "DNS directory (made from /usr/share/dns/root.key of dns-root-data;\n"
         "DnssecValidation=0 in dns.conf turns validation off). It asks the fastest\n"
         "server of a zone first and renews answers in use before they run out;\n"
         "StaleAnswers=SECONDS answers records that long past their end while\n"
         "their servers do not answer (0, the default: never). TlsPort=853 answers\n"
         "DNS over TLS on every BindAddr with the mail server's certificate.\n"
         "Local names: the DNS server answers the office (LocalZoneHosts, else the\n"
         "hosts it resolves for) itself, authoritatively, from the file hosts and\n"
         "the zone files of the folder zones in the DNS directory, with the reverse\n"
         "names of their addresses; MailRecords=1 adds the mail server's name, the\n"
         "MX of each Domain and the SRV records mail clients set themselves up\n"
         "from. Other sources get outside/hosts and outside/zones instead. A file\n"
         "with an error is refused and its former names stay served; check lists\n"
         "its errors.\n"
         "\n"
         "Outgoing TLS: STARTTLS whenever an exchanger offers it; an exchanger\n"
         "with DNSSEC-signed TLSA records (DANE) gets mail only over TLS with a\n"
         "certificate that matches them, else the mail stays queued (Dane=0 in\n"
         "mail.conf: opportunistic only). A domain with an MTA-STS policy in mode\n"
         "enforce gets mail only on the exchangers it names, over TLS valid for\n"
         "their names (MtaSts=0: no policy looked up).\n"
         "\n"
         "Signals to the headless server: SIGTERM or SIGINT stop it, SIGHUP rereads\n"
         "every settings file, SIGUSR1 asks for a queue pass, SIGUSR2 for an\n"
         "auto-receive pass.\n"
         "\n"
         "Data directory, when no --data-dir is given:\n"
         "  - run from the folder it was built or unpacked in: that folder;\n"
         "  - installed (in " +
         std::string(kInstalledBinDir) +
         "), as the service or by root or the\n"
         "    account pelmar: " +
         std::string(kSystemDataDir) +
         ";\n"
         "  - installed, run by any other user: $XDG_DATA_HOME/pelmar, or\n"
         "    ~/.local/share/pelmar.\n"
         "Settings files there are Shift-JIS (CP932) text with CR LF line ends;\n"
         "see pelmar(8). Every key of mail.conf and dns.conf (ServerName, Domain,\n"
         "SmtpPort, ...) with its default and meaning is in pelmar.conf(5).\n"
         "\n"
         "Exit status: 0 done, 1 refused or failed (nothing changed), 2 wrong usage.\n";
}

}  // namespace pelmar
