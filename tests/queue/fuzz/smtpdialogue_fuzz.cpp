// libFuzzer target for the SMTP client dialogue: the input is what a remote
// server answers, cut into reply lines at each LF, fed to one delivery
// attempt with SMTP AUTH (first byte odd) or without, to a server that may
// have the credentials in clear (second bit) or not. Every line the
// dialogue sends must be one line (no CR or LF a reply could have smuggled
// in), and its shown form never carries the password.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base64.h"
#include "queue/smtpauth.h"
#include "queue/smtpdialogue.h"

namespace {

using pelmar::TSmtpDialogue;

constexpr std::string_view kUser = "relay-user";
constexpr std::string_view kPassword = "pw-Zq81";

void Check(bool condition) {
  if (!condition) std::abort();
}

class TFakeLink : public pelmar::TSmtpLink {
 public:
  bool SendLine(const std::string& line, const std::string& shown) override {
    Check(line.find_first_of("\r\n") == std::string::npos);
    Check(shown.find(kPassword) == std::string::npos);
    Check(shown.find(pelmar::Base64Encode(kPassword)) == std::string::npos);
    return ++sent < 64;
  }
  bool SendMessage() override { return true; }
  bool MakeReturnMail(const std::vector<std::string>&, std::string& path) override {
    path = "return-" + std::to_string(++made);
    return true;
  }
  bool SendReturnMail(const std::string& path) override {
    Check(!path.empty());
    return true;
  }
  void Settled() override {}
  void Log(int, const std::string&) override {}

  int sent = 0;
  int made = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  TFakeLink link;
  pelmar::TSmtpEnvelope envelope{"from@sender.test", "a@dest.test;b@dest.test;c@dest.test", "id$1",
                                 100};
  std::unique_ptr<pelmar::TSmtpAuthClient> auth;
  if (data[0] & 1)
    auth = std::make_unique<pelmar::TSmtpAuthClient>(std::string(kUser), std::string(kPassword));
  TSmtpDialogue dialogue(link, "client.test", "127.0.0.1", "mx.dest.test", envelope,
                         std::move(auth));
  if (data[0] & 2) dialogue.AllowPlainAuth();
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t start = 0;
  while (start <= input.size()) {
    size_t lf = input.find('\n', start);
    // An exact-size copy of each line, so any read past its end is caught.
    const std::string line = input.substr(start, lf == std::string::npos ? lf : lf - start + 1);
    pelmar::ReplyCode(line);
    if (!dialogue.OnReply(line)) break;
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  Check(dialogue.Result() == 0 || dialogue.Result() == 1);
  Check(dialogue.ReturnFiles().size() == dialogue.Recipients().size());
  // The transcript quotes the last line sent in its shown form (a server
  // may of course echo anything in its own replies).
  for (const std::string& line : dialogue.Transcript())
    if (line.starts_with(">>> ")) Check(line.find(kPassword) == std::string::npos);
  return 0;
}
