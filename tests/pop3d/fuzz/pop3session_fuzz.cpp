// libFuzzer target for a whole POP3 server session: the input is all the
// client sends, played to one session of an engine with a user whose box
// holds a message (CHPS and re-wrapping on). See tests/lib/sessionfuzz.h for what is checked.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/sessionfuzz.h"
#include "pop3d/pop3server.h"

namespace {

const std::string kMessage =
    "From: <a@fuzz.test>\r\nSubject: one\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "..dot\r\n" +
    std::string(200, 'Q') + "\r\n";
const std::string kRecord =
    "1\r\n0\r\n0\r\n0\r\n1700000000\r\na@fuzz.test\r\nalice@fuzz.test\r\nlocalhost\r\n"
    "127.0.0.1\r\nTue, 14 Nov 2023 22:13:20 +0000\r\n" +
    std::to_string(kMessage.size()) + "\r\nuid1$fuzz\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pelmar::test::TFuzzEngine engine({
      {"mail.conf",
       "ServerName=pop.fuzz.test\nDomain=fuzz.test\nLogLevel=4\nAuthTimeOut=0\nApop=2\n"
       "Chps=1\nInsertCR=1\nQueueAlways=0\nAutoMuaAlways=0\n"},
      {"user.conf", "alice\tFuzz-pw1\n"},
      {"mbox/alice/MF_1700000000000001", kMessage},
      {"mbox/alice/DF_1700000000000001", kRecord},
  });
  engine.Run<pelmar::TPop3Server>("POP3-SERVER", data, size);
  return 0;
}
