// The settings check.
#include "admin/admincheck.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <optional>
#include <filesystem>

#include "admin/checkdns.h"
#include "admin/checkfilters.h"
#include "admin/checkresolver.h"
#include "automua/automualist.h"
#include "cron/cron.h"
#include "dns/dns.h"
#include "dns/dnsoption.h"
#include "dns/localviews.h"
#include "foundation/cp932.h"
#include "foundation/data.h"
#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "mail/aliases.h"
#include "mail/mailoption.h"
#include "mail/users.h"
#include "mailauth/authdns.h"
#include "mailauth/dkimkeys.h"
#include "net/address.h"
#include "net/certinfo.h"

namespace pelmar {

namespace {

const TSjisText kUserRefused("%s　( %s は無効です)");

// Collects the lines a reader that reports through a log channel writes.
class TCollectedLines : public TLogScreen {
 public:
  int Count() const override { return 0; }  // never full: nothing is dropped
  void Clear() override {}
  bool Append(const std::string& line) override {
    Lines.push_back(line);
    return true;
  }
  std::vector<std::string> Lines;
};

// The text of a log line, after "[date time][thread] ".
std::string TextOf(const std::string& line) {
  size_t stamp = line.find("] ");
  return stamp == std::string::npos ? line : line.substr(stamp + 2);
}

bool Exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

class TCheck {
 public:
  explicit TCheck(const std::string& dataDir) : dataDir_(dataDir), mail_(dataDir) {}

  void Run() {
    if (Exists(dataDir_ + "mail.conf")) ReadMailConf(mail_, dataDir_ + "mail.conf", problems_);
    TDnsOption dns(dataDir_);
    if (Exists(dataDir_ + "dns.conf")) dns.ReadOption(dataDir_ + "dns.conf", problems_);
    // The DNS server's local names, read as the server reads them.
    TLocalViews(InDataDir(dataDir_, dns.DnsDir), {}, {}, nullptr, {}, nullptr, problems_);
    if (Exists(dataDir_ + "user.conf")) Users();
    if (Exists(dataDir_ + "aliases.conf")) Aliases();
    if (Exists(dataDir_ + "hosts.conf")) Hosts();
    if (Exists(dataDir_ + "Cron.conf")) {
      TCron cron(dataDir_);
      for (TConfProblem& problem : cron.Problems) problems_.push_back(std::move(problem));
    }
    Accounts();
  }

  // What the DNS tells the rest of the world about the office's mail.
  void Dns(const std::vector<std::string>& addresses) {
    TCheckResolver resolver(dataDir_, true);
    if (!resolver.Ready()) {
      problems_.push_back({dataDir_ + "dns.conf", 0, "can't be copied aside for the resolver"});
      return;
    }
    TDkimKeys keys;
    std::vector<std::string> keyProblems;
    keys.Load(dataDir_, keyProblems);
    for (const std::string& problem : keyProblems)
      problems_.push_back({TDkimKeys::Folder(dataDir_), 0, problem});
    // The office's own names are what this machine sees, not the world.
    TResolverDns dns(resolver.Dns(), 0, TResolverDns::TView::kOutside);
    findings_ = CheckDeliverability(dns, {mail_.ServerName, mail_.Domain, addresses}, keys);
  }

  int Report() {
    // File by file in the order read, each by line.
    std::vector<std::string> files;
    for (const TConfProblem& problem : problems_)
      if (std::find(files.begin(), files.end(), problem.Path) == files.end())
        files.push_back(problem.Path);
    auto rank = [&files](const TConfProblem& p) {
      return std::pair(std::find(files.begin(), files.end(), p.Path) - files.begin(), p.Line);
    };
    std::stable_sort(
        problems_.begin(), problems_.end(),
        [&rank](const TConfProblem& a, const TConfProblem& b) { return rank(a) < rank(b); });
    for (const TConfProblem& problem : problems_) {
      std::string line = problem.Path + (problem.Line > 0 ? Format(":%d", problem.Line) : "");
      std::printf("%s: %s\n", line.c_str(), TerminalText(problem.Text).c_str());
    }
    for (const TDnsFinding& finding : findings_) {
      std::printf("%s: %s\n", finding.Name.c_str(), finding.Problem.c_str());
      for (const std::string& record : finding.Publish)
        std::printf("  publish: %s\n", record.c_str());
    }
    const bool clean = problems_.empty() && findings_.empty();
    for (auto warning : {Pop3PasswordsInClear(mail_), ImapLoginWarning(mail_)})
      if (warning) std::printf("%smail.conf: warning: %s\n", dataDir_.c_str(), warning->c_str());
    if (auto warning = AcmeWarning())
      std::printf("%smail.conf: warning: %s\n", dataDir_.c_str(), warning->c_str());
    for (const std::string& warning : CertificateWarnings())
      std::printf("%s: warning: %s\n", ServerCertificateFiles(mail_).Chain.c_str(),
                  warning.c_str());
    // What the settings name but does not answer is the machine's state,
    // not a fault of the files.
    for (const std::string& warning : FilterProblems(mail_, dataDir_))
      std::printf("%smail.conf: warning: %s\n", dataDir_.c_str(), warning.c_str());
    if (clean) std::printf("%s: no problems found\n", dataDir_.c_str());
    return clean ? 0 : 1;
  }

 private:
  // Users the policy refuses are left out as the engine leaves them out.
  void Users() {
    const std::string path = dataDir_ + "user.conf";
    for (const TUserLine& user : ReadUserConf(path, problems_)) {
      if (auto refusal = CheckPassword(mail_, user.name, user.password)) {
        problems_.push_back(
            {path, user.line, Format(kUserRefused.c_str(), refusal->c_str(), user.name.c_str())});
        continue;
      }
      users_.push_back(user.name);
    }
  }

  // The aliases' reader reports what it drops through its log channel, at
  // the error level. A member without '@' must name a user; an address is
  // left to the delivery.
  void Aliases() {
    TCollectedLines collected;
    TLifetime life;
    TLog log(&life, &collected, TLog::kScreenLimit, false);
    TOneLog channel(&log, dataDir_ + "log/mail", TOneLog::kError, 0);
    TAliases aliases(&life, &channel, [this](const std::string& member) {
      if (member.find('@') != std::string::npos) return true;
      return std::any_of(users_.begin(), users_.end(), [&member](const std::string& user) {
        return ::strcasecmp(user.c_str(), member.c_str()) == 0;
      });
    });
    aliases.ReadAliasesConf(0, dataDir_ + "aliases.conf");
    for (const std::string& line : collected.Lines)
      problems_.push_back({dataDir_ + "aliases.conf", 0, TextOf(line)});
  }

  void Hosts() {
    TData hosts(dataDir_ + "hosts.conf", 5, true, TData::TForm::kHosts);
    for (const std::string& error : hosts.Errors())
      problems_.push_back({dataDir_ + "hosts.conf", 0, error});
  }

  // A rejected account file is what the scheduler logs as an error.
  void Accounts() {
    TAutoMuaList accounts;
    std::vector<std::pair<int, std::string>> messages;
    accounts.Load(dataDir_, messages);
    for (const auto& [level, text] : messages)
      if (level == TOneLog::kError && !text.empty()) problems_.push_back({dataDir_, 0, text});
  }

  // ACME settings that keep the client from asking for a certificate.
  std::optional<std::string> AcmeWarning() const {
    if (mail_.AcmeNames.empty()) return std::nullopt;
    if (mail_.AcmeAcceptTerms == 0)
      return "AcmeNames is set, but no certificate is asked for until AcmeAcceptTerms=1 accepts "
             "the CA's terms";
    if (!mail_.AcmeDirectory.starts_with("https://"))
      return "AcmeDirectory " + mail_.AcmeDirectory + " is no https address";
    return std::nullopt;
  }

  // The certificate the servers would offer: one that expires within 14
  // days, or that does not name the server.
  std::vector<std::string> CertificateWarnings() const {
    const TCertificateFiles files = ServerCertificateFiles(mail_);
    if (files.Chain.empty()) return {};
    const std::optional<TCertificateInfo> info = ReadCertificateFile(files.Chain);
    if (!info) return {"no certificate can be read"};
    std::vector<std::string> warnings;
    const time_t now = std::time(nullptr);
    if (ExpiresSoon(*info, now))
      warnings.push_back(std::string(info->NotAfter <= now ? "expired on " : "expires on ") +
                         CertificateDate(info->NotAfter));
    if (!CoversAll(*info, {mail_.ServerName})) {
      std::string names;
      for (const std::string& name : info->Names) names += (names.empty() ? "" : " ") + name;
      warnings.push_back("names " + (names.empty() ? std::string("nothing") : names) +
                         ", not the server's name " + mail_.ServerName);
    }
    return warnings;
  }

  std::string dataDir_;
  TMailOption mail_;
  std::vector<std::string> users_;
  std::vector<TConfProblem> problems_;
  std::vector<TDnsFinding> findings_;
};

}  // namespace

int CheckSettings(const TAdminContext& context, const std::vector<std::string>& operands) {
  if (!context.Dns && !operands.empty()) {
    std::fprintf(stderr, "pelmar: usage: pelmar check [--dns [ADDRESS...]]\n");
    return 2;
  }
  for (const std::string& operand : operands)
    if (!TAddress::Parse(operand)) return Refuse("'" + operand + "' is no IPv4 or IPv6 address");
  TCheck check(context.DataDir);
  check.Run();
  if (context.Dns) check.Dns(operands);
  return check.Report();
}

}  // namespace pelmar
