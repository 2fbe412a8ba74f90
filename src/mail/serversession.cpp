// The listener start, running-server count, peer naming and connection log
// lines shared by the mail servers.
#include "mail/serversession.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>

#include "dns/dns.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "foundation/repeatlog.h"
#include "defence/loginguard.h"
#include "mail/mail.h"
#include "net/address.h"
#include "net/listensockets.h"
#include "net/socket.h"
#include "net/socketlink.h"
#include "net/tls.h"

namespace pelmar {

TServerSession::TServerSession(TMail& mail, const char* prefix, int TMailOption::*timeout,
                               int TMailOption::*resolve)
    : TSocketThread(mail.Registry()),
      mail_(mail),
      log_(&mail.Log()),
      alive_(mail.Life()),
      lines_(prefix, &mail.Log(), mail.Option().*timeout),
      resolve_(resolve) {}

TServerSession::~TServerSession() { CountOut(); }

std::error_code TServerSession::Start(std::unique_ptr<TServerSession> listener,
                                      const std::string& address, int port, TListenMode mode) {
  listener->mode_ = mode;
  // The run keeps the socket; the listener's own handle is a duplicate,
  // which its socket owns.
  const int handle = listener->mail_.ListenSockets().Get(address, port);
  if (handle == -1) return {errno, std::system_category()};
  std::unique_ptr<TSocket> socket = TSocket::Adopt(listener->Owner, TTransport::Tcp, handle);
  if (!socket->Valid()) close(handle);
  // Counted before the thread starts: once started, the thread owns the
  // listener (it may even have ended and deleted it already) and its
  // Cleanup counts it out.
  listener->counted_ = true;
  TMail& mail = listener->mail_;
  mail.Listening().Add();
  if (!listener->StartListen(std::move(socket))) {
    mail.Listening().Done();
    listener->counted_ = false;
    // The registry or the thread pool had no room.
    return {EAGAIN, std::system_category()};
  }
  listener.release();
  return {};
}

std::unique_ptr<TSocketThread> TServerSession::NewSession() {
  std::unique_ptr<TServerSession> session = NewWorker();
  session->mode_ = mode_;
  mail_.RunningServers().Add();
  session->counted_ = true;
  return session;
}

void TServerSession::CountOut() {
  if (!counted_) return;
  counted_ = false;
  mail_.RunningServers().Done();
}

void TServerSession::Cleanup() {
  EndSession();
  CountOut();
}

// A reload ends the listeners of the former engine only: its sessions run on.
bool TServerSession::KeepListening() { return alive_->Alive() && mail_.Serving()->Alive(); }

void TServerSession::OnListenEnd() { mail_.Listening().Done(); }

bool TServerSession::OnConnect() {
  // A client that stops reading, or sends its lines a byte now and then,
  // must not hold its session for ever.
  Socket->SendTimeout = lines_.Timeout();
  Socket->LineLimit = lines_.Timeout();
  link_ = std::make_unique<TSocketLink>(*this, lines_, alive_, kFinalReplyMs);
  return Begin();
}

void TServerSession::RunDialogue(std::unique_ptr<TSessionLink> link) {
  link_ = std::move(link);
  if (Begin()) {
    while (Step()) {
    }
  }
  OnDisconnect();
  EndSession();
}

bool TServerSession::Begin() {
  PeerText.clear();
  PeerHost.clear();
  PeerIp = link_->PeerAddress();
  if (const std::shared_ptr<TDns> dns = mail_.Dns()) {
    dns->PeerName(mail_.Option().*resolve_, PeerIp, PeerHost, PeerText);
  } else {
    PeerText = PeerIp.Text();
    if (IsLocalhost(PeerIp)) PeerHost = "localhost";
  }
  if (PeerHost.size() > kMaxPeerHost) PeerHost.resize(kMaxPeerHost);
  log_->Writef(TOneLog::kDebug, "%s Connected from %s[%s]", lines_.Prefix().c_str(),
               PeerHost.c_str(), PeerText.c_str());
  return mode_ != TListenMode::kTls || StartTls();
}

bool TServerSession::TlsReady() const { return mail_.ServerTls() != nullptr; }

bool TServerSession::InTls() const { return tls_; }

std::string TServerSession::TlsText() const { return tls_ ? link_->TlsText() : std::string(); }

bool TServerSession::FromLoopback() const { return PeerIp.IsLoopback(); }

std::optional<std::string> TServerSession::PasswordOf(const std::string& user) const {
  // An account blocked from this source fails whatever the password.
  if (mail_.Logins().Blocked(PeerText, user)) return std::nullopt;
  TOneBox* box = mail_.GetBox(user);
  if (box == nullptr || box->Kind() != TBoxKind::kUser) return std::nullopt;
  std::string password = box->Pass();
  if (password.empty() || password == "no") return std::nullopt;
  return password;
}

bool TServerSession::StartTls() {
  std::string error;
  const int timeout = std::min(kHandshakeSeconds, lines_.Timeout());
  const std::shared_ptr<const TTlsContext> context = mail_.ServerTls();
  if (!context || !link_->StartTls(*context, timeout, error)) {
    const std::string kind = lines_.Prefix() + " ERROR TLS handshake failed";
    mail_.TlsFailures().Write(kind, Format("%s (%s) from %s[%s]", kind.c_str(), error.c_str(),
                                           PeerHost.c_str(), PeerText.c_str()));
    return false;
  }
  tls_ = true;
  log_->Writef(TOneLog::kNormal, "%s TLS %s from %s[%s]", lines_.Prefix().c_str(),
               TlsText().c_str(), PeerHost.c_str(), PeerText.c_str());
  return true;
}

int TServerSession::PeerLimit() const { return mail_.Option().ConnectionsPerHost; }

int TServerSession::PeerGroupBits() const { return mail_.Option().Ipv6PeerPrefix; }

// Runs on the listener's thread: one short line into the empty send buffer
// of the new connection never has to wait.
void TServerSession::TurnAway(int handle, const TAddress& peer, TSocketThreadBase::TAdmit why) {
  const std::string address = peer.Text();
  const char* prefix = lines_.Prefix().c_str();
  if (why == TSocketThreadBase::TAdmit::kPeerFullFirst) {
    log_->Writef(TOneLog::kError, "%s ERROR Too many connections from [%s] (%d)", prefix,
                 address.c_str(), PeerLimit());
  }
  log_->Writef(
      TOneLog::kDebug, "%s Turned away [%s] (%s)", prefix, address.c_str(),
      why == TSocketThreadBase::TAdmit::kSessionsFull ? "no session free" : "too many connections");
  // A TLS port can't carry a line in clear.
  if (mode_ == TListenMode::kTls) return;
  std::string line = BusyLine() + "\r\n";
  [[maybe_unused]] ssize_t sent =
      send(handle, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Runs on the listener's thread, like TurnAway.
void TServerSession::Dropped(const TAddress& peer) {
  log_->Writef(TOneLog::kDebug, "%s Dropped [%s] for a new session (no session free)",
               lines_.Prefix().c_str(), peer.Text().c_str());
}

// A session the stop ends tells its client so, in whatever phase it was,
// as long as the connection can carry a line (a TLS port's only once the
// handshake is done) and the client has not gone.
bool TServerSession::OnDisconnect() {
  const bool peerGone = Socket != nullptr && Socket->Closed.load() != 0;
  if (!alive_->Alive() && !peerGone && (mode_ != TListenMode::kTls || tls_))
    link_->SendFinalLine(StopLine());
  log_->Writef(TOneLog::kDebug, "%s DisConnect", lines_.Prefix().c_str());
  return false;
}

TTemplateValues TServerSession::GreetingValues(const std::string& date) const {
  TTemplateValues values;
  values.Server = mail_.Option().ServerName;
  values.Product = mail_.ProductName();
  values.Version = mail_.Version();
  values.Date = date;
  values.Addr = PeerText;
  values.Host = PeerHost;
  return values;
}

}  // namespace pelmar
