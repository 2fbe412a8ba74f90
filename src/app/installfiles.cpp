// Writes the generated files of an installation (a build step), with the
// code the program itself uses for them:
//
//   pelmar-installfiles unit PROGRAM DATA-DIR [ACCOUNT]
//       the systemd unit, from the generator the service dialog installs with
//   pelmar-installfiles defaults DATA-DIR OUT-DIR
//       mail.conf and dns.conf with every setting at its default for DATA-DIR,
//       as the settings dialogs write them
//   pelmar-installfiles manual VERSION
//       the manual page pelmar.conf(5), from the settings tables
#include <cstdio>
#include <string>

#include "app/confmanual.h"
#include "app/datadir.h"
#include "app/servicectl.h"
#include "dns/dns.h"
#include "mail/mailoption.h"

namespace {

int Unit(int argc, char** argv) {
  // The installation's account is the service's own.
  const bool ownAccount = argc == 5;
  std::string text =
      pelmar::ServiceUnitText({argv[2], argv[3], ownAccount ? argv[4] : "", ownAccount});
  if (text.empty()) {
    std::fprintf(stderr,
                 "pelmar-installfiles: a path or the account can't be written into a unit\n");
    return 1;
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

int Defaults(const std::string& dataDir, const std::string& outDir) {
  bool ok = pelmar::WriteMailConf(pelmar::TMailOption(dataDir), outDir + "/mail.conf") &&
            pelmar::TDnsOption(dataDir).WriteOption(outDir + "/dns.conf");
  if (!ok) std::fprintf(stderr, "pelmar-installfiles: can't write into %s\n", outDir.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "unit" && (argc == 4 || argc == 5)) return Unit(argc, argv);
  if (what == "defaults" && argc == 4) return Defaults(pelmar::WithSlash(argv[2]), argv[3]);
  if (what == "manual" && argc == 3)
    return std::fputs(pelmar::ConfManual(argv[2]).c_str(), stdout) < 0;
  std::fprintf(stderr,
               "usage: pelmar-installfiles unit PROGRAM DATA-DIR [ACCOUNT]\n"
               "       pelmar-installfiles defaults DATA-DIR OUT-DIR\n"
               "       pelmar-installfiles manual VERSION\n");
  return 2;
}
