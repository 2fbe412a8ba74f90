// Client side of SMTP AUTH: see smtpauth.h.
#include "queue/smtpauth.h"

#include <cstdio>

#include "foundation/base64.h"
#include "foundation/md5.h"

namespace pelmar {

namespace {

TSmtpAuthClient::TNext Send(std::string line) {
  TSmtpAuthClient::TNext next;
  // Copied before the move on the next line, which leaves `line` with unspecified content.
  next.Shown = line;
  next.Line = std::move(line);
  return next;
}

// A line that is a credential as a whole (LOGIN answers, CRAM-MD5 answer).
TSmtpAuthClient::TNext SendSecret(std::string line) {
  TSmtpAuthClient::TNext next;
  next.Line = std::move(line);
  next.Shown = std::string(kCredentialMask);
  return next;
}

}  // namespace

std::string CramMd5Response(std::string_view user, std::string_view password,
                            std::string_view challenge) {
  TMd5Digest digest = HmacMd5(challenge, password);
  std::string text(user);
  text += ' ';
  // Two hex digits and the NUL that snprintf adds. "%02x" keeps the leading zero (byte 10 gives
  // "0a"), so the 16 digest bytes always make 32 digits.
  char hex[3];
  for (uint8_t byte : digest) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    text += hex;
  }
  return text;
}

void TSmtpAuthClient::CheckEhloLine(std::string_view line) {
  // An AUTH line naming none of the three methods leaves Method at kNone, so a later line can
  // still decide.
  if (Method != kNone || line.find("AUTH") == std::string_view::npos) return;
  if (line.find("CRAM-MD5") != std::string_view::npos) Method = kCramMd5;
  else if (line.find("PLAIN") != std::string_view::npos) Method = kPlain;
  else if (line.find("LOGIN") != std::string_view::npos) Method = kLogin;
}

// Step tells which reply is awaited and moves on only when the next line of the exchange is handed
// out. A reply that doesn't fit both Step and Method breaks out of the switch to the QUIT at the
// end.
TSmtpAuthClient::TNext TSmtpAuthClient::Next(int code, std::string_view line) {
  switch (Step) {
    case 0:
      if (code != 250) break;
      if (Method == kLogin) {
        Step = 1;
        return Send("AUTH LOGIN");
      }
      if (Method == kPlain) {
        std::string token = User;
        // Appended as a char: the literal "\0" would count as an empty string and add nothing.
        // User "bob" with password "pw" gives 3+1+3+1+2 = 10 bytes.
        token += '\0';
        token += User;
        token += '\0';
        token += Password;
        Step = 1;
        TNext next = Send("AUTH PLAIN " + Base64Encode(token));
        // Send has copied the whole line into Shown, credentials included, so it is replaced here.
        next.Shown = "AUTH PLAIN " + std::string(kCredentialMask);
        return next;
      }
      if (Method == kCramMd5) {
        Step = 1;
        return Send("AUTH CRAM-MD5");
      }
      break;
    case 1:
      if (Method == kCramMd5 && code == 334) {
        // In "334 abcd" the blank is at 3, and the challenge is decoded from position 4 on.
        size_t blank = line.find(' ');
        if (blank == std::string_view::npos) break;
        std::string challenge = Base64Decode(line.substr(blank + 1));
        Step = 2;
        return SendSecret(Base64Encode(CramMd5Response(User, Password, challenge)));
      }
      if (Method == kPlain && code == 235) return TNext{true, {}, {}};
      // The prompt's text is not looked at: the first 334 gets the user, the second the password.
      if (Method == kLogin && code == 334) {
        Step = 2;
        return SendSecret(Base64Encode(User));
      }
      break;
    case 2:
      if (Method == kCramMd5 && code == 235) return TNext{true, {}, {}};
      if (Method == kLogin && code == 334) {
        Step = 3;
        return SendSecret(Base64Encode(Password));
      }
      break;
    case 3:
      if (Method == kLogin && code == 235) return TNext{true, {}, {}};
      break;
  }
  return Send("QUIT");
}

}  // namespace pelmar
