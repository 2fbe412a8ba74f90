// `TSaslServer`: one login exchange of a mail server (PLAIN, LOGIN,
// CRAM-MD5: SMTP AUTH, IMAP AUTHENTICATE), kept apart from the socket: the
// session hands it the mechanism with its initial response and each answer
// line and sends what it returns. The replies are those of SMTP; another
// protocol takes their text (Text) and tells them apart by their code.
//
//   Mechanisms(plainAllowed): the mechanisms to offer; PLAIN and LOGIN pass
//     the password itself and are offered only under TLS or from loopback.
//   Start(line, plainAllowed): the AUTH command line (mechanism and an
//     optional initial response after the verb).
//   Answer(line): one answer of the client to a 334 challenge.
//   Each gives the next step: a challenge to send (kChallenge, its "334"
//     line), the user authenticated (kDone), a refused login (kFailed: the
//     session pauses and answers 535), or a refusal to send at once
//     (kRefused: unknown mechanism, cleartext mechanism without TLS, an
//     answer that is no Base64, a cancel).
//
// The password of a user comes from `passwordOf`, none for a name that may
// not log in; nothing here logs, so no secret can reach a log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

class TSaslServer {
 public:
  using TPasswordOf = std::function<std::optional<std::string>(const std::string& user)>;

  struct TStep {
    enum class TKind { kChallenge, kDone, kFailed, kRefused };
    TKind Kind;
    std::string Reply;  // kChallenge and kRefused: the line to send
    std::string User;   // kDone and kFailed: the user named
    // The reply without its code: a challenge's Base64 text, a refusal's words.
    std::string Text() const { return Reply.size() > 4 ? Reply.substr(4) : std::string(); }
  };

  // `stamp` is the CRAM-MD5 challenge ("<random.time@server>").
  TSaslServer(TPasswordOf passwordOf, std::string stamp);

  static const char* Mechanisms(bool plainAllowed);

  TStep Start(std::string_view line, bool plainAllowed);
  TStep Answer(std::string_view line);

 private:
  enum class TState { kNone, kPlain, kLoginUser, kLoginPassword, kCramMd5 };

  TStep Plain(const std::string& response);
  TStep Check(const std::string& user, bool accepted);
  TStep Challenge(TState next, std::string_view text);

  TPasswordOf passwordOf_;
  std::string stamp_;
  TState state_ = TState::kNone;
  std::string user_;
};

// Strict Base64: the decoded bytes, or none for text that is no Base64.
std::optional<std::string> DecodeBase64Strict(std::string_view text);

}  // namespace pelmar
