// The filters and DNS lists tried by `pelmar check`.
#include "admin/checkfilters.h"

#include <atomic>
#include <chrono>
#include <tuple>

#include "admin/checkresolver.h"
#include "defence/dnslists.h"
#include "dns/dns.h"
#include "dns/dnspacket.h"
#include "foundation/format.h"
#include "foundation/lifetime.h"
#include "mail/mailoption.h"
#include "milter/milter.h"
#include "milter/milterlink.h"

namespace pelmar {
namespace {

// Returns an empty text when the filter passed and the reason otherwise. The stages run in order,
// connect and then negotiate, so the text names the first one that failed.
std::string TryMilter(const TMilterAddress& endpoint, int timeout) {
  TLifetime alive;
  // A positive time-out of the entry itself wins over the general one: with Timeout 0 and a
  // general value of 30, the connection deadline and the milter both get 30 seconds.
  const int seconds = endpoint.Timeout > 0 ? endpoint.Timeout : timeout;
  std::string error;
  std::unique_ptr<TMilterLink> link = OpenMilterSocket(
      endpoint, std::chrono::steady_clock::now() + std::chrono::seconds(seconds), &alive, error);
  if (!link) return "can't connect: " + error;
  TMilter milter(std::move(link), seconds);
  if (!milter.Negotiate(error)) return "no option negotiation: " + error;
  milter.Quit();
  return {};
}

std::string TryList(TDns& dns, const std::string& entry, bool domains) {
  std::string error;
  std::optional<TDnsList> list = ParseDnsList(entry, error);
  if (!list) return error;
  // The literal address is a valid IPv4 text, so the result of Parse is used without a test.
  const std::string name = domains ? DomainQuery("test", list->Zone)
                                   : AddressQuery(*TAddress::Parse("127.0.0.2"), list->Zone);
  std::vector<int32_t> ttls;
  std::vector<uint32_t> values;
  std::vector<std::string> names;
  const int found = dns.Lookup(0, name, ttls, values, names, kTypeA);
  // A lookup that failed is told apart first, so that it isn't reported as a list without its test
  // entry.
  if (found == TDns::kLookupFailed) return "no answer for " + name;
  if (found <= 0) return "lists nothing for its test entry " + name;
  // Having an answer is not enough, as a list can also answer with a refusal; the text then shows
  // the first returned value as an address.
  if (Judge(*list, values) == TListAnswer::kRefused)
    return "refuses the questions of this resolver (" + TAddress::V4(values[0]).Text() + ")";
  return {};
}

}  // namespace

std::vector<std::string> FilterProblems(const TMailOption& option, const std::string& dataDir) {
  std::vector<std::string> problems;
  for (const std::string& value : option.Milters) {
    std::string error;
    // The one text serves both steps: a parse failure leaves its reason in it, and a parsed entry
    // has it replaced by the result of TryMilter, empty on success.
    std::optional<TMilterAddress> endpoint = ParseMilterAddress(value, error);
    if (endpoint) error = TryMilter(*endpoint, option.MilterTimeOut);
    if (!error.empty()) problems.push_back("Milters=" + value + ": " + error);
  }
  // Leaving here spares a configuration without DNS lists the making of a resolver.
  if (option.DnsBlocklists.empty() && option.DnsDomainBlocklists.empty()) return problems;
  TCheckResolver resolver(dataDir, false);
  if (!resolver.Ready()) return problems;
  for (const auto& [key, entries, domains] :
       {std::tuple("DnsBlocklists", &option.DnsBlocklists, false),
        std::tuple("DnsDomainBlocklists", &option.DnsDomainBlocklists, true)}) {
    for (const std::string& entry : *entries) {
      std::string error = TryList(resolver.Dns(), entry, domains);
      if (!error.empty()) problems.push_back(std::string(key) + "=" + entry + ": " + error);
    }
  }
  return problems;
}

}  // namespace pelmar
