// The filters and DNS lists tried by `pelmar check`.
#include "admin/checkfilters.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <tuple>

#include <strings.h>
#include <unistd.h>

#include "defence/dnslists.h"
#include "dns/dns.h"
#include "dns/dnspacket.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "mail/mailoption.h"
#include "milter/milter.h"
#include "milter/milterlink.h"
#include "net/socketthreadbase.h"

namespace pelmar {
namespace {

std::string TryMilter(const TMilterSpec& spec, int timeout) {
  std::atomic<int> alive{1};
  const int seconds = spec.Timeout > 0 ? spec.Timeout : timeout;
  std::string error;
  std::unique_ptr<TMilterLink> link = OpenMilterSocket(
      spec, std::chrono::steady_clock::now() + std::chrono::seconds(seconds), &alive, error);
  if (!link) return "can't connect: " + error;
  TMilter milter(std::move(link), seconds);
  if (!milter.Negotiate(error)) return "no option negotiation: " + error;
  milter.Quit();
  return {};
}

// dns.conf without the addresses the DNS server answers on, in a file of
// its own outside the data directory: the check asks, it never answers (and
// never takes the running server's ports).
std::string QuietDnsConf(const std::string& dataDir) {
  std::string path = (std::filesystem::temp_directory_path() / "pelmar-check-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return {};
  ::close(fd);
  std::ifstream in(dataDir + "dns.conf");
  std::ofstream out(path);
  std::string line;
  while (std::getline(in, line))
    if (strncasecmp(line.c_str(), "BindAddr", 8) != 0) out << line << "\n";
  return path;
}

std::string TryList(TDns& dns, const std::string& entry, bool domains) {
  std::string error;
  std::optional<TDnsList> list = ParseDnsList(entry, error);
  if (!list) return error;
  const std::string name = domains ? DomainQuery("test", list->Zone)
                                   : AddressQuery(*TAddress::Parse("127.0.0.2"), list->Zone);
  std::vector<int32_t> ttls;
  std::vector<uint32_t> values;
  std::vector<std::string> names;
  const int found = dns.Lookup(0, name, ttls, values, names, kTypeA);
  if (found == TDns::kLookupFailed) return "no answer for " + name;
  if (found <= 0) return "lists nothing for its test entry " + name;
  if (Judge(*list, values) == TListAnswer::kRefused)
    return "refuses the questions of this resolver (" + TAddress::V4(values[0]).Text() + ")";
  return {};
}

}  // namespace

std::vector<std::string> FilterProblems(const TMailOption& option, const std::string& dataDir) {
  std::vector<std::string> problems;
  for (const std::string& value : option.Milters) {
    std::string error;
    std::optional<TMilterSpec> spec = ParseMilterSpec(value, error);
    if (spec) error = TryMilter(*spec, option.MilterTimeOut);
    if (!error.empty()) problems.push_back("Milters=" + value + ": " + error);
  }
  if (option.DnsBlocklists.empty() && option.DnsDomainBlocklists.empty()) return problems;
  std::atomic<int> life{1};
  TLog log(&life, nullptr, TLog::kScreenLimit, false);
  TSocketThreadBase registry;
  const std::string conf = QuietDnsConf(dataDir);
  if (conf.empty()) return problems;
  {
    TDns dns(&life, &log, &registry, conf, dataDir);
    for (const auto& [key, entries, domains] :
         {std::tuple("DnsBlocklists", &option.DnsBlocklists, false),
          std::tuple("DnsDomainBlocklists", &option.DnsDomainBlocklists, true)}) {
      for (const std::string& entry : *entries) {
        std::string error = TryList(dns, entry, domains);
        if (!error.empty()) problems.push_back(std::string(key) + "=" + entry + ": " + error);
      }
    }
    life = 0;
  }
  std::remove(conf.c_str());
  return problems;
}

}  // namespace pelmar
