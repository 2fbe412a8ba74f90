// SMTP client worker: see smtpclient.h.
#include "queue/smtpclient.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "foundation/format.h"
#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "mail/mail.h"
#include "mail/returnmail.h"
#include "net/tlsa.h"

namespace pelmar {

void TSmtpReuse::Offer() {
  std::lock_guard<std::mutex> guard(lock_);
  state_ = TState::kOffered;
}

std::optional<TSmtpReuse::TMessage> TSmtpReuse::Take(const TLifetime* alive, int maxMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  const TLifetime::TNotice notice(alive, changed_, lock_);
  std::unique_lock<std::mutex> guard(lock_);
  while (state_ == TState::kOffered && alive->Alive() &&
         std::chrono::steady_clock::now() < deadline)
    changed_.wait_for(guard, std::chrono::milliseconds(TSocket::kPollMs));
  std::optional<TMessage> next;
  if (state_ == TState::kGiven) next = std::move(next_);
  next_.reset();
  state_ = next ? TState::kBusy : TState::kReleased;
  return next;
}

bool TSmtpReuse::Offered() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_ == TState::kOffered;
}

bool TSmtpReuse::LeftToQueue() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_ != TState::kBusy;
}

bool TSmtpReuse::Give(TMessage message) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ != TState::kOffered) return false;
    next_ = std::move(message);
    state_ = TState::kGiven;
  }
  changed_.notify_all();
  return true;
}

void TSmtpReuse::Release() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ == TState::kOffered) state_ = TState::kReleased;
  }
  changed_.notify_all();
}

TSmtpClient::TSmtpClient(TLifetime* alive, TMail& mail, int timeout,
                         std::shared_ptr<TClientResult> result, TSocketThreadBase* owner,
                         unsigned threadId, TOneLog& log, std::string remoteName)
    : TClientWorker(owner, alive, timeout, std::move(result), log, threadId, "SMTP-CLIENT"),
      mail_(mail),
      remoteName_(std::move(remoteName)),
      tlsPeer_{remoteName_, false} {}

TSmtpClient::~TSmtpClient() = default;

bool TSmtpClient::Start(const std::string& address, int port, const std::string& mailFile,
                        const TDf& df, const std::string& password, const std::string& user,
                        bool auth) {
  df_ = df;
  mailFile_ = mailFile;
  serverAddr_ = address;
  port_ = port;
  // An exchanger's certificate is checked (for the log only) against its
  // name when known, else against the address it was reached at.
  if (tlsPeer_.HostName.empty()) tlsPeer_.HostName = address;
  TSmtpEnvelope envelope{df.From, df.To, df.Id, df.Size};
  dialogue_ = std::make_unique<TSmtpDialogue>(
      static_cast<TSmtpLink&>(*this), mail_.Option().ServerName, address, remoteName_,
      std::move(envelope), auth ? std::make_unique<TSmtpAuthClient>(user, password) : nullptr);
  // The smart host is named as hosts.conf names it (VerifyAs).
  if (PlainLoginAllowed(mail_.Option().PlainAuthHosts, tlsPeer_.HostName, address))
    dialogue_->AllowPlainAuth();
  if (policy_.Demand == TTlsDemand::kDane || policy_.Demand == TTlsDemand::kPkix)
    dialogue_->RequireTls();
  return StartClient(address, port);
}

std::unique_ptr<TSocketThread> TSmtpClient::NewSession() {
  return std::make_unique<TSmtpClient>(alive_, mail_, timeout_, resultOut_, Owner, threadId_, log_,
                                       remoteName_);
}

std::string TSmtpClient::Peer() const {
  return Format("%s (From:<%s> To<%s>)", serverAddr_.c_str(), df_.From.c_str(), df_.To.c_str());
}

bool TSmtpClient::OnConnect() {
  // A receiver that stops reading the message must not hold the delivery.
  if (Socket) Socket->SendTimeout = timeout_;
  if (!TClientWorker::OnConnect()) return false;
  if (port_ != kSmtpsPort) return true;
  dialogue_->TlsRunning();
  return StartTls();
}

void TSmtpClient::ApplyPolicy(TTlsPolicy policy) {
  policy_ = std::move(policy);
  // The exchanger's name goes out as SNI and is what an MTA-STS policy has
  // the certificate checked against; DANE checks the certificate after the
  // handshake, so there the usual check is only logged.
  std::string name = policy_.Host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  tlsPeer_ = {name, policy_.Demand == TTlsDemand::kPkix};
  if (policy_.Demand != TTlsDemand::kOpportunistic) withoutTls_ = false;
}

bool TSmtpClient::TlsAvailable() const { return mail_.ClientTls() != nullptr && !withoutTls_; }

bool TSmtpClient::StartTls() {
  if (mail_.ClientTls() == nullptr) {
    Failed("TLS not available");
    return false;
  }
  if (!TClientWorker::StartTls(*mail_.ClientTls(), tlsPeer_)) {
    if (onTlsFailed_) onTlsFailed_();
    return false;
  }
  return Authenticated();
}

// What the certificate proves, against what the exchanger publishes.
bool TSmtpClient::Authenticated() {
  const TTlsSession& tls = *Socket->Tls();
  if (policy_.Demand == TTlsDemand::kPkix) {
    protection_ = "mta-sts (verified)";
    return true;
  }
  if (policy_.StsTesting) {
    protection_ = "opportunistic (mta-sts testing: verify=" + tls.VerifyResult() + ")";
    if (!tls.Verified())
      Log(2, Format("SMTP-CLIENT MTA-STS testing: the certificate of %s would fail (%s) %s",
                    tlsPeer_.HostName.c_str(), tls.VerifyResult().c_str(), Peer().c_str()));
    return true;
  }
  if (policy_.Demand != TTlsDemand::kDane) {
    protection_ = tls.Verified() ? "verified" : "opportunistic";
    return true;
  }
  if (policy_.Tlsa.empty()) {
    protection_ = "dane (no usable TLSA record: unauthenticated)";
    return true;
  }
  const TTlsaMatch match = MatchTlsa(policy_.Tlsa, tls.PeerChain(), policy_.Names, time(nullptr));
  if (match.Matched) {
    protection_ = "dane (" + match.Detail + ")";
    return true;
  }
  Log(1, Format("SMTP-CLIENT ERROR DANE %s: %s %s", tlsPeer_.HostName.c_str(), match.Detail.c_str(),
                Peer().c_str()));
  Failed("DANE: the certificate of " + tlsPeer_.HostName + " does not match its TLSA records (" +
         match.Detail + ")");
  return false;
}

// Once the message is out, the dialogue is finished even while the servers
// stop (the line time-out, and during a stop the waiting queue, bound each
// wait): the receiver may have taken the message, and a delivery not seen
// to its end is sent again.
bool TSmtpClient::Finishing() const {
  const auto phase = dialogue_->CurrentPhase();
  return phase == TSmtpDialogue::TPhase::kDot || phase == TSmtpDialogue::TPhase::kQuit;
}

bool TSmtpClient::Step() {
  std::string line;
  if (!line_.RecvLine(Socket.get(), Finishing() ? finishing_.get() : alive_, line)) {
    const std::string& sent = dialogue_->Awaited();
    Failed(sent.empty()  ? Format("no greeting (%s)", line_.RecvFailure())
           : sent == "." ? Format("no reply to the message text (%s)", line_.RecvFailure())
                         : Format("no reply to %s (%s)", sent.c_str(), line_.RecvFailure()));
    return false;
  }
  bool more = dialogue_->OnReply(line);
  if (settled_) {
    settled_ = false;
    if (onDelivered_) onDelivered_();
  }
  if (dialogue_->Result() == 1) result_ = 1;
  // A refusing reply is what failed, even when the QUIT after it could not
  // be sent.
  if (!more && result_ != 1 && !dialogue_->Failure().empty()) failure_ = dialogue_->Failure();
  return more && (Finishing() ? finishing_->Alive() : alive_->Alive());
}

void TSmtpClient::Cleanup() {
  if (dialogue_) {
    // Delivery status messages made but never handed over.
    for (const std::string& file : dialogue_->ReturnFiles())
      if (!file.empty()) unlink(file.c_str());
  }
  dialogue_.reset();
  Report();
}

bool TSmtpClient::SendLine(const std::string& line, const std::string& shown) {
  const bool sent = Finishing() ? line_.SendFinalLine(Socket.get(), line, timeout_ * 1000)
                                : line_.SendLine(Socket.get(), alive_, line, shown);
  if (sent) return true;
  Log(1, "SMTP-CLIENT ERROR Send");
  Failed("send failed (" + shown + ")");
  return false;
}

// One write for the whole group; traced line by line.
bool TSmtpClient::SendGroup(const std::vector<TSmtpLine>& lines) {
  if (log_.Enabled(TOneLog::kTrace)) return TSmtpLink::SendGroup(lines);
  std::string group;
  for (const TSmtpLine& line : lines) group += line.Line + "\r\n";
  // The last line's end is added by the send.
  group.resize(group.size() - 2);
  if (Socket->LineSend(alive_, group) != -1) return true;
  Log(1, "SMTP-CLIENT ERROR Send");
  Failed("send failed (" + lines.front().Shown + ")");
  return false;
}

// The stored file holds the message as it came in over SMTP (dots already
// doubled): each line goes out unchanged with CR LF as its line end.
bool TSmtpClient::SendMessage() {
  int fd = open(mailFile_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Log(1, Format("SMTP-CLIENT ERROR open %s", mailFile_.c_str()));
    Failed("message file can't be read");
    return false;
  }
  const bool trace = log_.Enabled(TOneLog::kTrace);
  std::string pending;  // an unfinished line carried over to the next read
  std::string out;
  constexpr size_t kChunk = TSocket::kBufferSize;
  auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
  bool ok = true;
  auto flush = [&] {
    if (out.empty()) return true;
    bool sent = Socket->BlockSend(alive_, out.data(), static_cast<int>(out.size())) ==
                static_cast<int>(out.size());
    out.clear();
    return sent;
  };
  auto putLine = [&](std::string& text) {
    ChopLineEnd(text);
    if (trace) return line_.SendLine(Socket.get(), alive_, text);
    out += text;
    out += "\r\n";
    return out.size() < kChunk || flush();
  };
  while (ok) {
    ssize_t n = read(fd, chunk.get(), kChunk);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n) && ok; ++i) {
      if (chunk[i] != '\n') continue;
      pending.append(chunk.get() + start, i + 1 - start);
      ok = putLine(pending);
      pending.clear();
      start = i + 1;
    }
    if (ok) pending.append(chunk.get() + start, n - start);
    if (!alive_->Alive()) ok = false;
  }
  close(fd);
  if (ok && !pending.empty()) ok = putLine(pending);
  if (ok) {
    std::string dot = ".";
    // The end of data goes out with the last block.
    ok = putLine(dot) && flush();
  }
  if (!ok) {
    Log(1, "SMTP-CLIENT ERROR Send");
    Failed("send failed (message text)");
  }
  return ok;
}

bool TSmtpClient::MakeReturnMail(const std::vector<std::string>& transcript, std::string& path) {
  return pelmar::MakeReturnMail(mail_, df_, transcript, path, mailFile_);
}

bool TSmtpClient::SendReturnMail(const std::string& path) {
  return pelmar::SendReturnMail(mail_, threadId_, df_, path) == 1;
}

// The delivered message's outcome goes to its waiter only once the
// connection is on offer, so the queue sees the offer with the outcome.
bool TSmtpClient::NextMessage(TSmtpEnvelope& envelope) {
  if (!reuse_) return false;
  // From the offer on the queue removes the message's entry: its waiter
  // may end at once, and nothing of the queue is touched after.
  settled_ = false;
  reuse_->Offer();
  resultOut_->Set(1);
  std::optional<TSmtpReuse::TMessage> next = reuse_->Take(alive_, timeout_ * 1000);
  if (!next) return false;
  df_ = std::move(next->Df);
  mailFile_ = std::move(next->MailFile);
  resultOut_ = std::move(next->Result);
  onDelivered_ = std::move(next->OnDelivered);
  result_ = 0;
  failure_.clear();
  envelope = TSmtpEnvelope{df_.From, df_.To, df_.Id, df_.Size};
  return true;
}

void TSmtpClient::Settled() { settled_ = true; }

void TSmtpClient::Log(int level, const std::string& text) { TClientWorker::Log(level, text); }

}  // namespace pelmar
