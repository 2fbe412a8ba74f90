// POP3 client worker: see pop3client.h.
#include "automua/pop3client.h"

#include <ctime>

#include "automua/automualist.h"
#include "foundation/log.h"
#include "mail/mail.h"

namespace pelmar {

void TFetchResult::Set(int value) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    value_ = value;
  }
  changed_.notify_all();
}

int TFetchResult::Wait() {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [this] { return value_ != 0; });
  return value_;
}

TPop3Client::TPop3Client(std::atomic<int>* alive, TMail& mail, int timeout,
                         std::shared_ptr<TFetchResult> result, TSocketThreadBase* owner,
                         unsigned threadId, TOneLog& log, TPop3Dialogue::TClock clock)
    : TSocketThread(owner),
      alive_(alive),
      mail_(mail),
      timeout_(timeout),
      resultOut_(std::move(result)),
      threadId_(threadId),
      log_(log),
      clock_(clock ? std::move(clock)
                   : TPop3Dialogue::TClock([] { return static_cast<long long>(std::time(nullptr)); })),
      line_("POP3-CLIENT", &log, timeout) {}

TPop3Client::~TPop3Client() = default;

bool TPop3Client::StartSession(const std::string& address, const TOneAutoMua& account) {
  store_.LoadUids(UidStorePath(mail_.DataDir(), account.Server, account.User));
  TPop3Account session{account.User,   account.Pass,   account.Distnation, account.Action,
                       account.Keep,   account.Server, address,            account.Port};
  dialogue_ = std::make_unique<TPop3Dialogue>(
      mail_, log_, threadId_, alive_, std::move(session), store_,
      [this](const std::string& text, const std::string& shown) {
        return line_.SendLine(Socket.get(), alive_, text, shown);
      },
      clock_);
  startTick_ = std::chrono::steady_clock::now();
  return StartConnect(0, address, timeout_, account.Port);
}

std::unique_ptr<TSocketThread> TPop3Client::NewSession() {
  return std::make_unique<TPop3Client>(alive_, mail_, timeout_, resultOut_, Owner, threadId_,
                                       log_, clock_);
}

bool TPop3Client::ConnectWait() {
  if (std::chrono::steady_clock::now() - startTick_ > std::chrono::milliseconds(kConnectLimitMs)) {
    Log(3, "POP3-CLIENT Connect TimeOut " + dialogue_->Peer());
    result_ = 2;
    return false;
  }
  // A refused connect ends at once instead of waiting out the limit.
  if (!Socket->Valid() || Socket->LastError.load() != 0) return false;
  return alive_->load() != 0;
}

bool TPop3Client::OnConnect() {
  Log(3, "POP3-CLIENT Connected " + dialogue_->Peer());
  return alive_->load() != 0;
}

bool TPop3Client::Step() {
  std::string line;
  if (!line_.RecvLine(Socket.get(), alive_, line)) return false;
  bool more = dialogue_->OnLine(line);
  if (dialogue_->Result() == 1) result_ = 1;
  return more && alive_->load() != 0;
}

bool TPop3Client::OnDisconnect() {
  if (result_ == 0) {
    Log(3, "POP3-CLIENT DisConnect " + dialogue_->Peer());
    result_ = 2;
  }
  return false;
}

void TPop3Client::Cleanup() {
  if (dialogue_ && result_ == 1 && !store_.SaveUids(dialogue_->Listed()))
    Log(1, "POP3-CLIENT ERROR faild write " + store_.Path());
  // Closes and removes a message file still being received.
  dialogue_.reset();
  store_.DeleteAll();
  resultOut_->Set(result_ == 1 ? 1 : 2);
}

void TPop3Client::Log(int level, const std::string& text) { log_.Write(level, threadId_, text); }

}  // namespace pelmar
