// The domains whose addresses are this system's own.
//
//   TLocalDomains(options, machine): the Domain names of "mail.conf" and,
//     whatever they say, the names that are this machine's in any case:
//     "localhost", "localhost.localdomain", ServerName, the machine's host
//     names and the address literals ("[127.0.0.1]", "[IPv6:::1]") of the SMTP listeners
//     (of every address of the machine for a listener on all of them).
//     Mail for one of those could only come back here, or go nowhere.
//   Contains(domain): whether the text after an address's '@' names one of
//     them, ignoring case and a final '.'; an address literal counts by the
//     address it holds.
//   ThisMachine(hostsPath): the machine's host names (gethostname, short
//     and full, the full one also from the line of `hostsPath` that lists
//     the short one, so that no name server is asked) and its addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/address.h"

namespace pelmar {

struct TMailOption;

struct TMachine {
  std::vector<std::string> Names;
  std::vector<TAddress> Addresses;
};

TMachine ThisMachine(const std::string& hostsPath = "/etc/hosts");

class TLocalDomains {
 public:
  TLocalDomains(const TMailOption& options, const TMachine& machine);

  bool Contains(std::string_view domain) const;
  // The names, as Contains compares them (no final '.').
  const std::vector<std::string>& Names() const { return names_; }

 private:
  void AddName(std::string_view name);

  std::vector<std::string> names_;
  std::vector<TAddress> addresses_;
};

}  // namespace pelmar
