// `pelmar check --dns`: what the rest of the world finds in the DNS about
// the office's mail, asked from the root with the server's own resolver,
// and for each record that is missing or wrong the record to publish
// instead. For the server name (the HELO name): its addresses (A, AAAA);
// for each sending address: its reverse name (PTR), which must be the HELO
// name; for each local domain with a dot in it: an MX that names this
// server (by name or by one of its addresses), an SPF record that passes
// the sending addresses, the published key of each selector the domain's
// mail is signed with against its private key, and a DMARC record (at the
// domain or its organisational domain) that mail from this server passes.
// The sending addresses are those given, else the addresses of the server
// name (the queue sends from whatever address the system picks, which only
// a peer outside sees).
//
//   CheckDeliverability(dns, setup, keys): the problems in the order found.
//   TDnsFinding::Publish: zone-file lines that mend the problem; empty when
//     nothing to publish mends it (no name server answered, no DKIM key).
#pragma once

#include <string>
#include <vector>

#include "mailauth/authdns.h"

namespace pelmar {

class TDkimKeys;

struct TDnsFinding {
  std::string Name;  // the DNS name or address the problem is about
  std::string Problem;
  std::vector<std::string> Publish;
};

struct TDeliverabilitySetup {
  std::string ServerName;
  std::vector<std::string> Domains;
  std::vector<std::string> Addresses;  // the sending addresses, as texts; may be empty
};

std::vector<TDnsFinding> CheckDeliverability(TAuthDns& dns, const TDeliverabilitySetup& setup,
                                             const TDkimKeys& keys);

}  // namespace pelmar
