// A command-line driver of the resolver for the end-to-end tests: runs the
// DNS service on the data directory given as its argument (dns.conf and
// named.ca there) and answers one lookup per line of its input.
//
//   input:  "A www.example.test", "MX example.test", "NS test", "PTR 192.0.2.80",
//           "PEER 192.0.2.80" (the peer name with resolving on),
//           "SEC A www.example.test" (what the mail engine learns: the count
//           and the validation state)
//   output: one line per request: the count ("SEC": the count, a TAB and
//           Secure, Insecure, Bogus or Unchecked), then a TAB and one
//           "value name ttl" triple per result (value: address text for A,
//           preference for MX, "-" otherwise; name "-" for A)
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "dns/dns.h"
#include "dns/dnspacket.h"
#include "dns/dnsresolver.h"
#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "net/address.h"
#include "net/socketthreadbase.h"

namespace {

using namespace pelmar;

uint16_t TypeOf(const std::string& text) {
  if (text == "A") return kTypeA;
  if (text == "NS") return kTypeNs;
  if (text == "MX") return kTypeMx;
  if (text == "PTR") return kTypePtr;
  if (text == "TXT") return kTypeTxt;
  if (text == "AAAA") return kTypeAaaa;
  return 0;
}

const char* SecurityText(TDnsSecurity security) {
  switch (security) {
    case TDnsSecurity::Secure:
      return "Secure";
    case TDnsSecurity::Insecure:
      return "Insecure";
    case TDnsSecurity::Bogus:
      return "Bogus";
    case TDnsSecurity::Unchecked:
      break;
  }
  return "Unchecked";
}

std::string Security(TDns& dns, const std::string& kind, const std::string& name) {
  std::vector<int32_t> ttls;
  std::vector<uint32_t> values;
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> data;
  TDnsSecurity security = TDnsSecurity::Unchecked;
  const int n = dns.Lookup(CurrentThreadNumber(), name, TypeOf(kind),
                           TDnsAnswer{ttls, values, names, data, &security}, false);
  return std::to_string(n) + "\t" + SecurityText(security);
}

std::string Answer(TDns& dns, const std::string& kind, const std::string& name) {
  if (kind == "PEER") {
    std::string peer, text;
    dns.PeerName(1, TAddress::Parse(name).value_or(TAddress{}), peer, text);
    return peer.empty() ? "0" : "1\t- " + peer + " 0";
  }
  const uint16_t type = TypeOf(kind);
  std::vector<int32_t> ttls;
  std::vector<uint32_t> values;
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> data;
  int n =
      dns.Lookup(CurrentThreadNumber(), name, type, TDnsAnswer{ttls, values, names, data}, false);
  if (n < 0) n = 0;
  std::ostringstream out;
  out << n;
  for (int i = 0; i < n; ++i) {
    out << '\t';
    if (type == kTypeA) out << IpToText(values[i]) << " -";
    else if (type == kTypeAaaa) out << TAddress::V6(data[i].data()).Text() << " -";
    else if (type == kTypeMx) out << values[i] << ' ' << names[i];
    else out << "- " << names[i];
    out << ' ' << ttls[i];
  }
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATADIR/\n", argv[0]);
    return 2;
  }
  const std::string data = argv[1];
  TLifetime life;
  TLog log(&life, nullptr);
  TSocketThreadBase registry;
  {
    TDns dns(&life, &log, &registry, data + "dns.conf", data);
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string kind, name;
      words >> kind >> name;
      if (kind == "SEC") {
        std::string type = name;
        words >> name;
        std::cout << Security(dns, type, name) << std::endl;
        continue;
      }
      std::cout << Answer(dns, kind, name) << std::endl;
    }
    life.Stop();
  }
  return 0;
}
