// A command-line driver of the mail authentication checks for the
// end-to-end tests: runs the DNS service on the data directory given as its
// argument (dns.conf and named.ca there) and answers one request per line
// of its input, fields separated by TABs.
//
//   "SPF <ip> <domain> <sender> <helo>" -> "<result>\t<explanation>"
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dns/dns.h"
#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "mailauth/authdns.h"
#include "mailauth/spf.h"
#include "net/socketthreadbase.h"

namespace {

using namespace pelmar;

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == '\t') out.emplace_back();
    else out.back() += c;
  }
  return out;
}

std::string Answer(TAuthDns& dns, const std::vector<std::string>& f) {
  if (f[0] == "SPF" && f.size() == 5) {
    TSpfOutcome out = CheckSpf(dns, f[1], f[2], f[3], f[4]);
    return std::string(SpfResultName(out.Result)) + "\t" + out.Explanation;
  }
  return "?";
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
    TResolverDns resolver(dns, CurrentThreadNumber());
    std::string line;
    while (std::getline(std::cin, line)) std::cout << Answer(resolver, Fields(line)) << std::endl;
    life.Stop();
  }
  return 0;
}
