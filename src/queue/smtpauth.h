// SMTP AUTH on the client side (`TSmtpAuthClient`): picks the method from
// the EHLO reply and produces the line to send for each server reply.
//
//   CheckEhloLine(line): the first EHLO line naming AUTH decides the method:
//     CRAM-MD5 over PLAIN over LOGIN.
//   Next(code, line): the next line to send, or success once the server has
//     accepted the credentials. Anything unexpected gives "QUIT".
//
// Lines that carry credentials come with a `Shown` form in which they are
// replaced by a mask of fixed length, for logs and transcripts.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// What stands in for a credential wherever a line is shown or kept.
inline constexpr std::string_view kCredentialMask = "********";

class TSmtpAuthClient {
 public:
  enum TMethod : int { kNone = 0, kLogin = 1, kPlain = 2, kCramMd5 = 3 };

  struct TNext {
    bool Success = false;
    std::string Line;   // to send, when not Success
    std::string Shown;  // Line with any credential masked
  };

  TSmtpAuthClient(std::string user, std::string password)
      : User(std::move(user)), Password(std::move(password)) {}

  void CheckEhloLine(std::string_view line);
  TNext Next(int code, std::string_view line);

  std::string User;
  std::string Password;
  int Step = 0;
  int Method = kNone;
};

// The CRAM-MD5 answer (before Base64): user, a blank and the lower-case hex
// HMAC-MD5 of the challenge keyed with the password.
std::string CramMd5Response(std::string_view user, std::string_view password,
                            std::string_view challenge);

}  // namespace pelmar
