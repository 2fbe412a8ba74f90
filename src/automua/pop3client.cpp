// POP3 client worker: see pop3client.h.
#include "automua/pop3client.h"

#include <ctime>

#include "automua/automualist.h"
#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "mail/mail.h"
#include "net/tls.h"

namespace pelmar {

TPop3Client::TPop3Client(TLifetime* alive, TMail& mail, int timeout,
                         std::shared_ptr<TClientResult> result, TSocketThreadBase* owner,
                         unsigned threadId, TOneLog& log, TPop3Dialogue::TClock clock)
    : TClientWorker(owner, alive, timeout, std::move(result), log, threadId, "POP3-CLIENT"),
      mail_(mail),
      clock_(clock ? std::move(clock) : TPop3Dialogue::TClock([] {
        return static_cast<long long>(std::time(nullptr));
      })) {}

TPop3Client::~TPop3Client() = default;

bool TPop3Client::StartSession(const std::string& address, const TOneAutoMua& account) {
  store_.LoadUids(UidStoreFile(mail_.DataDir(), account.Server, account.User));
  TPop3Account session{account.User,   account.Pass, account.Distnation,
                       account.Action, account.Keep, account.Server,
                       address,        account.Port};
  session.PlainLogin = PlainLoginAllowed(mail_.Option().PlainAuthHosts, account.Server, address);
  dialogue_ = std::make_unique<TPop3Dialogue>(
      mail_, log_, threadId_, alive_, std::move(session), store_,
      [this](const std::string& text, const std::string& shown) {
        return line_.SendLine(Socket.get(), alive_, text, shown);
      },
      clock_, [this] { return StartTls(); });
  port_ = account.Port;
  server_ = account.Server;
  return StartClient(address, account.Port);
}

// The account's server name is what its certificate must be valid for.
bool TPop3Client::StartTls() {
  // Without a client TLS context this fails before any handshake, and the dialogue then ends the
  // session instead of logging in unencrypted.
  return mail_.ClientTls() != nullptr &&
         TClientWorker::StartTls(*mail_.ClientTls(), TTlsPeer{server_, true});
}

bool TPop3Client::OnConnect() {
  if (!TClientWorker::OnConnect()) return false;
  // On port 995 the handshake has to come before the greeting is read. The dialogue is told first,
  // so it goes from the greeting straight to USER and does not ask for STLS.
  if (port_ != kPop3sPort) return true;
  dialogue_->TlsRunning();
  return StartTls();
}

std::unique_ptr<TSocketThread> TPop3Client::NewSession() {
  return std::make_unique<TPop3Client>(alive_, mail_, timeout_, resultOut_, Owner, threadId_, log_,
                                       clock_);
}

std::string TPop3Client::Peer() const { return dialogue_->Peer(); }

bool TPop3Client::Step() {
  std::string line;
  if (!line_.RecvLine(Socket.get(), alive_, line)) return false;
  bool more = dialogue_->OnLine(line);
  if (dialogue_->Result() == 1) result_ = 1;
  return more && alive_->Alive();
}

// The order matters: the UIDs are saved while the dialogue that owns the listing exists, and the
// dialogue goes before the store it refers to is emptied. `Report` is last, so a fetch waiting for
// the result continues only after the UID file has been dealt with.
void TPop3Client::Cleanup() {
  if (dialogue_ && result_ == 1 && !store_.SaveUids(dialogue_->Listed()))
    Log(1, "POP3-CLIENT ERROR faild write " + store_.Path());
  // Closes and removes a message file still being received.
  dialogue_.reset();
  store_.DeleteAll();
  Report();
}

}  // namespace pelmar
