// SMTP AUTH of the server: see authserver.h.
#include "mail/saslserver.h"

#include "foundation/base64.h"
#include "foundation/commandargs.h"
#include "foundation/conf.h"
#include "foundation/md5.h"

namespace pelmar {

namespace {

using TKind = TSaslServer::TStep::TKind;

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Constant time, so that the time of a refusal tells nothing of the secret.
bool SameText(std::string_view a, std::string_view b) {
  // Unequal lengths start diff at 1, and the loop only ORs bits into it, so nothing clears it
  // again: "abc" against "abcd" compares three equal bytes and still fails.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

TSaslServer::TStep Refused(const char* reply) { return {TKind::kRefused, reply, {}}; }

}  // namespace

std::optional<std::string> DecodeBase64Strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two closing "=" count as padding; any other meets the loop below and fails the
  // alphabet test: "A===" has padding 2, and the "=" at index 1 refuses it.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (size_t i = 0; i < text.size() - padding; ++i)
    if (!IsBase64Char(text[i])) return std::nullopt;
  std::string bytes = Base64DecodeBytes(text);
  // Counts on Base64DecodeBytes giving three bytes for each four characters, padding included:
  // "TQ==" comes back as 3 bytes and the cut leaves 1.
  bytes.resize(bytes.size() - padding);
  return bytes;
}

TSaslServer::TSaslServer(TPasswordOf passwordOf, std::string stamp)
    : passwordOf_(std::move(passwordOf)), stamp_(std::move(stamp)) {}

const char* TSaslServer::Mechanisms(bool plainAllowed) {
  return plainAllowed ? "PLAIN LOGIN CRAM-MD5" : "CRAM-MD5";
}

TSaslServer::TStep TSaslServer::Challenge(TState next, std::string_view text) {
  state_ = next;
  return {TKind::kChallenge, "334 " + Base64Encode(text), {}};
}

TSaslServer::TStep TSaslServer::Start(std::string_view line, bool plainAllowed) {
  std::vector<std::string_view> args = CommandArgs(line, 2);
  if (args.empty() || args[0].empty())
    return Refused("501 Syntax error in parameters scanning \"AUTH\"");
  std::string_view mechanism = args[0];
  std::string_view initial = args.size() > 1 ? args[1] : std::string_view();
  // IsKey alone matches a beginning, so "PLAINX" would pass for PLAIN; the equal sizes make it the
  // whole word.
  auto is = [&](std::string_view name) {
    return mechanism.size() == name.size() && IsKey(mechanism, name);
  };
  if (is("CRAM-MD5")) {
    // The client's answer depends on the stamp, which it has not been sent yet, so an initial
    // response has no place here.
    if (!initial.empty()) return Refused("501 Syntax error in parameters scanning \"AUTH\"");
    return Challenge(TState::kCramMd5, stamp_);
  }
  if (!is("PLAIN") && !is("LOGIN")) return Refused("504 Unrecognized authentication type");
  if (!plainAllowed)
    return Refused("538 Encryption required for requested authentication mechanism");
  if (is("PLAIN")) {
    if (initial.empty()) {
      state_ = TState::kPlain;
      return {TKind::kChallenge, "334 ", {}};
    }
    state_ = TState::kPlain;
    // Answer goes by state_, so that is set first. A lone "=" is how SMTP AUTH writes an empty
    // initial response; passed on as it is, it would fail the multiple-of-four test.
    return Answer(initial.size() == 1 && initial[0] == '=' ? std::string_view() : initial);
  }
  if (initial.empty()) return Challenge(TState::kLoginUser, "Username:");
  state_ = TState::kLoginUser;
  return Answer(initial);
}

TSaslServer::TStep TSaslServer::Answer(std::string_view line) {
  TState state = state_;
  // Cleared before any check, so a cancel, bad Base64 or a finished login leaves no exchange open;
  // only Challenge or a new Start sets it again.
  state_ = TState::kNone;
  if (line == "*") return Refused("501 Authentication canceled");
  std::optional<std::string> decoded = DecodeBase64Strict(line);
  if (!decoded) return Refused("501 Cannot decode response");
  switch (state) {
    case TState::kPlain:
      return Plain(*decoded);
    case TState::kLoginUser:
      // The name waits in user_ for the next line. It is not looked up yet, so an unknown name
      // gets the same password challenge as a known one.
      user_ = *decoded;
      return Challenge(TState::kLoginPassword, "Password:");
    case TState::kLoginPassword: {
      std::optional<std::string> password = passwordOf_(user_);
      return Check(user_, password && SameText(*password, *decoded));
    }
    case TState::kCramMd5: {
      // The hex digest holds no space, so the last space ends the name: "ann lee 0f3c" splits into
      // "ann lee" and "0f3c".
      size_t space = decoded->rfind(' ');
      if (space == std::string::npos) return Check(*decoded, false);
      std::string user = decoded->substr(0, space);
      std::optional<std::string> password = passwordOf_(user);
      return Check(user, password && SameText(DigestHex(HmacMd5(stamp_, *password)),
                                              decoded->substr(space + 1)));
    }
    case TState::kNone:
      break;
  }
  return Refused("503 No authentication in progress");
}

// "authorization identity NUL user NUL password"; acting for someone else
// is not offered.
TSaslServer::TStep TSaslServer::Plain(const std::string& response) {
  // A response of NUL, "ann", NUL, "pw" gives first 0 and second 4: an empty authorization
  // identity, user "ann", password "pw". A third NUL would stay part of the password.
  size_t first = response.find('\0');
  size_t second = first == std::string::npos ? first : response.find('\0', first + 1);
  if (second == std::string::npos) return Refused("501 Cannot decode response");
  std::string authorize = response.substr(0, first);
  std::string user = response.substr(first + 1, second - first - 1);
  std::string given = response.substr(second + 1);
  std::optional<std::string> password = passwordOf_(user);
  return Check(user,
               (authorize.empty() || authorize == user) && password && SameText(*password, given));
}

TSaslServer::TStep TSaslServer::Check(const std::string& user, bool accepted) {
  return {accepted ? TKind::kDone : TKind::kFailed, {}, user};
}

}  // namespace pelmar
