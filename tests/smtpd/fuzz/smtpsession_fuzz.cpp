// libFuzzer target for a whole SMTP server session: the input is all the
// client sends (commands, AUTH answers, message data), played to one
// session of an engine with a local user, aliases, header rules and a size
// limit. See tests/lib/sessionfuzz.h for what is checked.
#include <cstddef>
#include <cstdint>

#include "lib/sessionfuzz.h"
#include "smtpd/smtpserver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pelmar::test::TFuzzEngine engine({
      {"mail.conf",
       "ServerName=mx.fuzz.test\nDomain=fuzz.test\nLogLevel=4\nAuthTimeOut=0\nSize=4096\n"
       "QueueAlways=0\nAutoMuaAlways=0\n"},
      {"user.conf", "alice\tFuzz-pw1\n"},
      {"aliases.conf", "team: alice\n"},
      {"replace.dat", "Subject: (.*)\tSubject: [f] $1\n"},
      {"addition.dat", "X-Fuzz: yes\n"},
  });
  engine.Run<pelmar::TSmtpServer>("SMTP-SERVER", data, size);
  return 0;
}
