// The local domains: see localdomains.h.
#include "mail/localdomains.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>

#include "foundation/asciicase.h"
#include "mail/mailoption.h"
#include "net/interfaces.h"

namespace pelmar {

namespace {

// A domain written as a full name ("example.test.") is the same domain.
std::string_view WithoutRootDot(std::string_view domain) {
  // Only one dot is dropped, so "example.test.." keeps one.
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  return domain;
}

// The names of the hosts-file line that lists `shortName`, which are `shortName`
// followed by a domain.
void FullNamesFromHosts(const std::string& hostsPath, const std::string& shortName,
                        std::vector<std::string>& out) {
  std::ifstream hosts(hostsPath);
  std::string line;
  while (std::getline(hosts, line)) {
    // Cuts off a comment; without a '#' find gives npos and the whole line stays.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string address, name;
    std::vector<std::string> names;
    // The first field is the address and must not be taken for a name.
    fields >> address;
    while (fields >> name) names.push_back(name);
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string& n) { return SameAscii(n, shortName); }))
      continue;
    // For "mail", a line with "mail.example.test" and "mail" yields "mail.example.test". The size
    // test comes first: it keeps the index in range and demands at least one character after the
    // dot.
    for (const std::string& n : names)
      if (n.size() > shortName.size() + 1 && n[shortName.size()] == '.' &&
          SameAscii(std::string_view(n).substr(0, shortName.size()), shortName))
        out.push_back(n);
  }
}

}  // namespace

TMachine ThisMachine(const std::string& hostsPath) {
  TMachine machine;
  char host[HOST_NAME_MAX + 1] = {};
  // The last byte is held back from gethostname and stays zero, so a name that fills the buffer is
  // still terminated.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    const std::string full = host;
    const std::string shortName = full.substr(0, full.find('.'));
    machine.Names.push_back(full);
    // A host called "mail.example.test" is listed under that name and as "mail"; one without a dot
    // is listed once.
    if (shortName != full && !shortName.empty()) machine.Names.push_back(shortName);
    if (!shortName.empty()) FullNamesFromHosts(hostsPath, shortName, machine.Names);
  }
  machine.Addresses = InterfaceAddresses();
  return machine;
}

TLocalDomains::TLocalDomains(const TMailOption& options, const TMachine& machine) {
  for (const std::string& name : options.Domain) AddName(name);
  AddName("localhost");
  AddName("localhost.localdomain");
  AddName(options.ServerName);
  for (const std::string& name : machine.Names) AddName(name);
  for (const std::string& bind : options.SmtpBindAddr) {
    std::optional<TAddress> address = ParseBindAddress(bind);
    // An entry that doesn't parse adds no address and doesn't stop the others.
    if (!address) continue;
    if (!address->IsUnspecified()) {
      addresses_.push_back(*address);
      continue;
    }
    // "::" listens on the IPv4 addresses too.
    for (const TAddress& own : machine.Addresses)
      if (own.Family() == address->Family() || address->IsV6()) addresses_.push_back(own);
  }
}

void TLocalDomains::AddName(std::string_view name) {
  // Stripped before the comparison, so "example.test." and "example.test" make one entry, in the
  // spelling that came first. An empty name, such as a ServerName that isn't set, must not get in,
  // or Contains would match an empty domain.
  name = WithoutRootDot(name);
  if (name.empty()) return;
  if (std::any_of(names_.begin(), names_.end(),
                  [&](const std::string& own) { return SameAscii(own, name); }))
    return;
  names_.emplace_back(name);
}

// The whole domain counts: "example.test" must not make
// "example.test.other.test" or "example.testother.test" local.
bool TLocalDomains::Contains(std::string_view domain) const {
  // A literal is decided by the addresses alone and is never compared with the names. Comparing
  // parsed addresses makes different spellings of one address equal.
  if (std::optional<TAddress> address = TAddress::ParseLiteral(domain))
    return std::find(addresses_.begin(), addresses_.end(), *address) != addresses_.end();
  domain = WithoutRootDot(domain);
  return std::any_of(names_.begin(), names_.end(),
                     [&](const std::string& own) { return SameAscii(own, domain); });
}

}  // namespace pelmar
