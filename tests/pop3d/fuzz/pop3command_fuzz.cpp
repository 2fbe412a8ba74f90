// libFuzzer target for the POP3 server's command parsing: the reply name of
// an unknown command, the two arguments, the message numbers and the traced
// form that hides a secret. The input is one command line without its end.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/conf.h"
#include "pop3d/pop3command.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the end is caught.
  const std::string line(reinterpret_cast<const char*>(data), size);

  Check(pelmar::UnknownName(line).size() <= 127);
  pelmar::TPop3Args args = pelmar::Pop3Args(line);
  Check(args.Count >= 0 && args.Count <= 2);
  Check(args.First.size() <= pelmar::TPop3Args::kMaxArg &&
        args.Second.size() <= pelmar::TPop3Args::kMaxArg);
  pelmar::LeadingNumber(args.First);
  pelmar::LeadingNumber(line);

  // The secret of PASS and CHPS (first argument) and APOP (second) never
  // reaches the trace: the traced line stops where the secret begins.
  const std::string shown = pelmar::MaskSecret(line);
  const bool firstSecret = pelmar::IsKey(line, "PASS") || pelmar::IsKey(line, "CHPS");
  const bool secondSecret = pelmar::IsKey(line, "APOP") && args.Count == 2;
  if ((firstSecret && args.Count >= 1) || secondSecret) {
    Check(shown.size() >= 4 && shown.compare(shown.size() - 4, 4, "****") == 0);
    const std::string kept = shown.substr(0, shown.size() - 4);
    Check(line.compare(0, kept.size(), kept) == 0);
    const std::string& secret = secondSecret ? args.Second : args.First;
    // What stays in the clear ends before the secret's last character.
    Check(kept.size() + secret.size() <= line.size());
  }
  return 0;
}
