// SMTP client dialogue: see smtpdialogue.h.
#include "queue/smtpdialogue.h"

#include <cctype>

#include "foundation/conf.h"
#include "foundation/format.h"

namespace pelmar {

namespace {

std::string DomainOf(const std::string& to) {
  size_t at = to.rfind('@');
  return at == std::string::npos ? std::string() : to.substr(at + 1);
}

}  // namespace

TReplyCode ReplyCode(std::string_view line) {
  TReplyCode reply;
  if (line.size() < 3) return reply;
  if (line.size() > 3 && line[3] == '-') reply.More = true;
  for (int i = 0; i < 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return TReplyCode{0, reply.More};
    reply.Code = reply.Code * 10 + (line[i] - '0');
  }
  return reply;
}

std::vector<std::string> RcptOrder(std::string_view to) {
  std::vector<std::string> rcpt;
  while (true) {
    size_t semi = to.rfind(';');
    if (semi == std::string_view::npos) {
      rcpt.emplace_back(to);
      return rcpt;
    }
    rcpt.emplace_back(to.substr(semi + 1));
    to = to.substr(0, semi);
  }
}

TSmtpDialogue::TSmtpDialogue(TSmtpLink& link, std::string serverName, std::string serverAddr,
                             std::string remoteName, TSmtpEnvelope envelope,
                             std::unique_ptr<TSmtpAuthClient> auth)
    : link_(link),
      serverName_(std::move(serverName)),
      serverAddr_(std::move(serverAddr)),
      remoteName_(std::move(remoteName)),
      env_(std::move(envelope)),
      auth_(std::move(auth)),
      rcpt_(RcptOrder(env_.To)),
      returnFile_(rcpt_.size()) {}

void TSmtpDialogue::StartMessage(TSmtpEnvelope envelope) {
  env_ = std::move(envelope);
  rcpt_ = RcptOrder(env_.To);
  returnFile_.assign(rcpt_.size(), std::string());
  rcptIndex_ = 0;
  result_ = 0;
  failure_.clear();
  transcript_.clear();
}

bool TSmtpDialogue::Send(const std::string& line, const std::string& shown) {
  lastSent_ = shown;
  return link_.SendLine(line, shown);
}

bool TSmtpDialogue::SendMail() {
  phase_ = Phase::kEnvelope;
  return Send(Format("MAIL From: <%s>", env_.From.c_str()));
}

void TSmtpDialogue::NoteExtension(std::string_view line) {
  std::string_view keyword = line.size() > 4 ? line.substr(4) : std::string_view();
  if (IsKey(keyword, "STARTTLS") && (keyword.size() == 8 || keyword[8] == ' '))
    starttlsOffered_ = true;
}

bool TSmtpDialogue::AfterStartTls(int code) {
  if (code == 220) {
    if (!link_.StartTls()) return false;
    tls_ = true;
    starttlsOffered_ = false;
    // The mechanisms offered under TLS are read anew.
    if (auth_) auth_ = std::make_unique<TSmtpAuthClient>(auth_->User, auth_->Password);
    phase_ = Phase::kHello;
    return Send(Format("EHLO %s", serverName_.c_str()));
  }
  if (auth_) {
    link_.Log(1, Format("SMTP-CLIENT ERROR STARTTLS refused, AUTH not sent in clear (%s)",
                        lastReply_.c_str()));
    failure_ = lastReply_;
    Send("QUIT");
    return false;
  }
  return SendMail();
}

bool TSmtpDialogue::Unexpected() {
  link_.Log(1, Format("SMTP-CLIENT ERROR Replay (%s)", lastReply_.c_str()));
  failure_ = lastReply_;
  return false;
}

void TSmtpDialogue::FillTranscript(const std::string& failed) {
  const std::string& peer = remoteName_.empty() ? serverAddr_ : remoteName_;
  transcript_ = {
      "    --- The following addresses had parmanent fatal errors ---",
      Format("<%s>", failed.c_str()),
      Format("(reason:: %s)", lastReply_.c_str()),
      "",
      "    --- Transcript of session follws ---",
      Format("... while talking to %s", peer.c_str()),
      Format(">>> %s", lastSent_.c_str()),
      Format("<<< %s", lastReply_.c_str()),
      "",
  };
}

bool TSmtpDialogue::QueueReturnMails() {
  bool ok = true;
  for (size_t i = 0; i < returnFile_.size(); ++i) {
    if (returnFile_[i].empty()) continue;
    std::string path = returnFile_[i];
    // One file may stand for several recipients: it is handed over once.
    for (std::string& file : returnFile_)
      if (file == path) file.clear();
    if (!link_.SendReturnMail(path)) ok = false;
  }
  return ok;
}

void TSmtpDialogue::LogSuccess() {
  std::string domain = DomainOf(env_.To);
  std::string id = env_.Id.substr(0, env_.Id.find('$'));
  for (size_t i = 0; i < rcpt_.size(); ++i) {
    if (!returnFile_[i].empty()) continue;
    link_.Log(2, Format("QUEUE-THREAD host=%s[%s] from=<%s> to=<%s> id=%s size=%d Relay Success",
                        domain.c_str(), serverAddr_.c_str(), env_.From.c_str(),
                        rcpt_[i].c_str(), id.c_str(), env_.Size));
  }
}

// The recipients a return made now stands for, in stored order: those not
// refused one by one already.
std::string TSmtpDialogue::Unreturned() const {
  std::string list;
  for (size_t i = rcpt_.size(); i-- > 0;) {
    if (!returnFile_[i].empty()) continue;
    if (!list.empty()) list += ';';
    list += rcpt_[i];
  }
  return list;
}

// A refused AUTH is our settings' fault, not the message's: it waits in the
// queue as after a 4xx (returned only when it expires), and the refusal is
// logged as an error naming the smart host and user.
bool TSmtpDialogue::AuthRefused() {
  link_.Log(1, Format("SMTP-CLIENT ERROR AUTH refused by %s for user %s (%s): the message stays "
                      "queued; check the smart host's user and password in hosts.conf",
                      serverAddr_.c_str(), auth_->User.c_str(), lastReply_.c_str()));
  failure_ = lastReply_;
  Send("QUIT");
  return false;
}

// A 5xx reply: one refused recipient, or the end of the attempt for all.
bool TSmtpDialogue::PermanentFailure(int code) {
  std::string path;
  if (code == 550 && phase_ == Phase::kEnvelope && rcptIndex_ > 0) {
    FillTranscript(rcpt_[rcptIndex_ - 1]);
    if (!link_.MakeReturnMail(transcript_, path)) {
      link_.Log(1, "SMTP-CLIENT ERROR make return mail");
      failure_ = lastReply_;
      return false;
    }
    returnFile_[rcptIndex_ - 1] = path;
    return true;  // the reply goes on through the phase table
  }
  link_.Log(1, Format("SMTP-CLIENT ERROR Server (%s)", lastReply_.c_str()));
  // Counts only when the return can't be made or handed over.
  failure_ = lastReply_;
  FillTranscript(Unreturned());
  if (!link_.MakeReturnMail(transcript_, path)) {
    link_.Log(1, "SMTP-CLIENT ERROR make return mail");
    return false;
  }
  for (std::string& file : returnFile_)
    if (file.empty()) file = path;
  if (QueueReturnMails()) result_ = 1;
  Send("QUIT");
  return false;
}

bool TSmtpDialogue::OnReply(std::string_view line) {
  lastReply_.assign(line);
  while (!lastReply_.empty() && (lastReply_.back() == '\n' || lastReply_.back() == '\r'))
    lastReply_.pop_back();
  TReplyCode reply = ReplyCode(lastReply_);
  if (reply.More) {
    if (phase_ == Phase::kHello) NoteExtension(lastReply_);
    if (phase_ == Phase::kHello && auth_) auth_->CheckEhloLine(lastReply_);
    return true;
  }
  int code = reply.Code;
  // The message was taken with the answer to its end of data: the answer to
  // QUIT (or none, when the server goes first) changes nothing.
  if (phase_ == Phase::kQuit) {
    if (code != 221) Unexpected();
    return false;
  }
  if (code == 0) return Unexpected();
  // Whatever refuses the RSET refuses no message: the next one is tried
  // again on a connection of its own.
  if (phase_ == Phase::kReset) return code == 250 ? SendMail() : Unexpected();
  // A refused STARTTLS refuses no mail.
  if (phase_ == Phase::kStartTls) return AfterStartTls(code);
  if (code >= 500 && code <= 599) {
    if (phase_ == Phase::kHello && heloFallback_ && !auth_) {
      heloFallback_ = false;
      return Send(Format("HELO %s", serverName_.c_str()));
    }
    if (phase_ == Phase::kHello && auth_ && auth_->Step > 0) return AuthRefused();
    if (!PermanentFailure(code)) return false;
  }

  switch (phase_) {
    case Phase::kGreeting:
      if (code != 220) break;
      phase_ = Phase::kHello;
      return Send(Format("EHLO %s", serverName_.c_str()));
    case Phase::kHello:
      NoteExtension(lastReply_);
      if (code == 250 && starttlsOffered_ && !tls_ && link_.TlsAvailable()) {
        phase_ = Phase::kStartTls;
        return Send("STARTTLS");
      }
      if (auth_) {
        auth_->CheckEhloLine(lastReply_);
        TSmtpAuthClient::TNext next = auth_->Next(code, lastReply_);
        if (next.Success) return SendMail();
        return Send(next.Line, next.Shown);
      }
      if (code != 250) break;
      return SendMail();
    case Phase::kEnvelope:
      if (code != 250 && code != 550) break;
      if (rcptIndex_ < rcpt_.size()) {
        const std::string& to = rcpt_[rcptIndex_++];
        return Send(Format("RCPT To: <%s>", to.c_str()));
      }
      {
        bool noneAccepted = true;
        for (const std::string& file : returnFile_)
          if (file.empty()) noneAccepted = false;
        if (noneAccepted) {
          if (QueueReturnMails()) result_ = 1;
          failure_ = lastReply_;
          return false;
        }
      }
      phase_ = Phase::kData;
      return Send("DATA");
    case Phase::kData:
      if (code != 354) break;
      phase_ = Phase::kDot;
      lastSent_ = ".";
      if (!link_.SendMessage()) return false;
      return true;
    case Phase::kDot:
      if (code != 250) break;
      link_.Delivered();
      LogSuccess();
      if (QueueReturnMails()) result_ = 1;
      if (result_ == 1) {
        TSmtpEnvelope next;
        if (link_.NextMessage(next)) {
          StartMessage(std::move(next));
          phase_ = Phase::kReset;
          return Send("RSET");
        }
      }
      phase_ = Phase::kQuit;
      return Send("QUIT");
    case Phase::kStartTls:
    case Phase::kReset:
    case Phase::kQuit:
      break;  // answered above
  }
  return Unexpected();
}

}  // namespace pelmar
