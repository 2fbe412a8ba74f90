// The SMTP client dialogue of one delivery attempt (`TSmtpDialogue`), kept
// apart from the socket so that a whole exchange can be driven line by line:
// EHLO with one HELO fall-back, optional SMTP AUTH, MAIL, one RCPT per
// recipient, DATA, QUIT, and delivery status messages for permanent refusals.
// After a message was taken, the link may hand over the next one: RSET, and
// its envelope follows on the same connection (each with its own result).
// When the EHLO reply lists PIPELINING, the commands of an envelope (RSET,
// MAIL, every RCPT, DATA) go out as one group and their replies are read in
// order; the message text waits for the answer to DATA.
//
//   ReplyCode(line): the reply code of one line and whether more lines of the
//     reply follow; code 0 for a line that is no reply.
//   TSmtpDialogue::OnReply(line): acts on one reply line; false when the
//     dialogue has ended. Result() is then 1 (done: delivered, or refused for
//     good and returned to the sender) or stays 0 (try again later: the
//     caller maps that to 2). Failure() is then the reply that ended it
//     ("" when it ended for another reason, such as a failed send).
//
// The dialogue does its input and output through a `TSmtpLink`; a failing
// send ends it with result 0. When the link can do TLS and the EHLO reply
// lists STARTTLS, STARTTLS comes first and EHLO is sent again under TLS; a
// failed handshake ends the attempt (result 0), and a refused STARTTLS goes
// on in clear, except before AUTH. Credentials go only over TLS: to a host
// without STARTTLS (one a middlebox may have stripped it from) the attempt
// ends before AUTH with result 0, the message staying queued, unless the
// caller allowed them in clear for that host (AllowPlainAuth). An exchanger
// that must be reached over TLS (RequireTls: it publishes that it speaks
// it) gets nothing in clear: without STARTTLS, or when it is refused, the
// attempt ends with result 0.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "queue/smtpauth.h"

namespace pelmar {

struct TReplyCode {
  int Code = 0;
  bool More = false;  // a continuation line ("250-...")
};
TReplyCode ReplyCode(std::string_view line);

struct TSmtpEnvelope;

// One command line to send and what the trace log may show of it.
struct TSmtpLine {
  std::string Line;
  std::string Shown;
};

// What the dialogue needs from the world around it.
class TSmtpLink {
 public:
  virtual ~TSmtpLink() = default;
  // Sends one line (CR LF added); `shown` is what the trace log may show.
  virtual bool SendLine(const std::string& line, const std::string& shown) = 0;
  // Sends the lines of a pipelined group without waiting in between; by
  // default one by one.
  virtual bool SendGroup(const std::vector<TSmtpLine>& lines);
  // Sends every line of the message file unchanged, then ".".
  virtual bool SendMessage() = 0;
  // Makes a delivery status message from the transcript; its path in `path`.
  virtual bool MakeReturnMail(const std::vector<std::string>& transcript, std::string& path) = 0;
  // Hands a made delivery status message over to the sender (the file goes).
  virtual bool SendReturnMail(const std::string& path) = 0;
  // The message needs no further attempt: the receiver has taken it (250 to
  // its end of data: recorded for good before anything else is sent or
  // written), or every recipient was refused and the returns are handed
  // over.
  virtual void Settled() = 0;
  virtual void Log(int level, const std::string& text) = 0;
  // Whether the link can start TLS; the client handshake after STARTTLS.
  virtual bool TlsAvailable() const { return false; }
  virtual bool StartTls() { return false; }
  // How the connection is protected, for the line logged with each
  // delivery ("" logs none).
  virtual std::string Protection() const { return ""; }
  // After a message was taken: the next one to send over this connection
  // (true, with its envelope), or none (the dialogue ends with QUIT).
  virtual bool NextMessage(TSmtpEnvelope& /*envelope*/) { return false; }
};

// The envelope of the attempt: the queue entry's fields that the dialogue uses.
struct TSmtpEnvelope {
  std::string From;
  std::string To;  // recipients separated by ";"
  std::string Id;
  int Size = 0;
};

// Recipients of a stored `To` in RCPT order: the last stored one first.
std::vector<std::string> RcptOrder(std::string_view to);

class TSmtpDialogue {
 public:
  // kEnvelope: from RSET (before a following message) or MAIL to the
  // answer to DATA.
  enum class TPhase { kGreeting, kHello, kStartTls, kEnvelope, kDot, kQuit };

  // `auth` may be null (no SMTP AUTH).
  TSmtpDialogue(TSmtpLink& link, std::string serverName, std::string serverAddr,
                std::string remoteName, TSmtpEnvelope envelope,
                std::unique_ptr<TSmtpAuthClient> auth);
  // Delivery status messages made but not handed over are removed by the
  // link's owner through ReturnFiles().
  ~TSmtpDialogue() = default;

  bool OnReply(std::string_view line);
  // The connection is under TLS from its first byte: no STARTTLS.
  void TlsRunning() { tls_ = true; }
  // AUTH may go in clear to this host (loopback, or named in the settings).
  void AllowPlainAuth() { plainAuth_ = true; }
  // Nothing is sent in clear: STARTTLS must be offered and taken.
  void RequireTls() { tlsRequired_ = true; }

  int Result() const { return result_; }
  TPhase CurrentPhase() const { return phase_; }
  const std::vector<std::string>& Recipients() const { return rcpt_; }
  // Per recipient: the delivery status message not yet handed over, or "".
  const std::vector<std::string>& ReturnFiles() const { return returnFile_; }
  // The command whose reply comes next: the first unanswered one of a
  // group ("" before the greeting, "." after the message text).
  const std::string& Awaited() const;
  const std::string& LastReply() const { return lastReply_; }
  const std::string& Failure() const { return failure_; }
  const std::vector<std::string>& Transcript() const { return transcript_; }

 private:
  bool Send(const std::string& line, const std::string& shown);
  bool Send(const std::string& line) { return Send(line, line); }
  // An envelope command whose reply is awaited (in the order sent).
  struct TCommand {
    enum class TKind { kReset, kMail, kRcpt, kData };
    TKind Kind;
    size_t Rcpt = 0;  // kRcpt: index into rcpt_
    std::string Line;
  };
  bool Issue(TCommand command);
  // The envelope of the current message, after RSET with `reset`: the
  // first command, or with pipelining all of them.
  bool SendEnvelope(bool reset);
  bool OnEnvelopeReply(int code, const TCommand& command);
  bool Accepted() const;
  // Every recipient refused one by one: their returns end the attempt.
  bool NoneAccepted();
  // Makes `envelope` the message of the dialogue: recipients, returns and
  // result start afresh.
  void StartMessage(TSmtpEnvelope envelope);
  void NoteExtension(std::string_view line);
  bool AfterStartTls(int code);
  bool Unexpected();
  // What the last reply asks to fix when it refuses for want of
  // authentication (and the log line saying so); empty otherwise.
  std::string Advise();
  // A 5xx reply that ends the attempt for every recipient not returned yet.
  bool PermanentFailure();
  // A 550 to one RCPT: a return for that recipient alone.
  bool RecipientRefused(size_t index, const std::string& command);
  bool AuthRefused();
  // AUTH would go in clear to a host that may not have it so.
  bool AuthNeedsTls();
  bool TlsMissing(const std::string& why);
  std::string Unreturned() const;
  // The transcript of a return for the recipients `failed` (";" between),
  // refused in reply to `command`.
  void FillTranscript(const std::string& failed, const std::string& command);
  bool QueueReturnMails();
  // Every recipient returned: the attempt is done.
  void Returned();
  void LogSuccess();

  TSmtpLink& link_;
  std::string serverName_;
  std::string serverAddr_;
  std::string remoteName_;
  TSmtpEnvelope env_;
  std::unique_ptr<TSmtpAuthClient> auth_;
  TPhase phase_ = TPhase::kGreeting;
  int result_ = 0;
  std::vector<std::string> rcpt_;
  std::vector<std::string> returnFile_;
  std::deque<TCommand> awaiting_;
  bool heloFallback_ = true;
  bool tls_ = false;
  bool tlsRequired_ = false;
  bool plainAuth_ = false;
  bool starttlsOffered_ = false;  // the last EHLO reply listed STARTTLS
  bool pipelining_ = false;       // and PIPELINING
  std::string lastSent_;
  std::string lastReply_;
  std::string failure_;
  std::vector<std::string> transcript_;
};

}  // namespace pelmar
