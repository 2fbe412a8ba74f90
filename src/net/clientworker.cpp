// Client worker plumbing: see clientworker.h.
#include "net/clientworker.h"

#include <cstring>

#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "net/socket.h"
#include "net/tls.h"

namespace pelmar {

// Carries one outgoing connection attempt to a single outcome. The connection callbacks and the
// dialogue leave their verdict in result_ and failure_ on the worker's side; Report turns these
// into one TClientResult::Set, which stores value and reason under one lock and wakes the waiting
// thread. A value of 0 means "not decided yet" throughout, so only a nonzero value ends a wait.
void TClientResult::Set(int value, std::string reason) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    value_ = value;
    reason_ = std::move(reason);
  }
  changed_.notify_all();
}

// The predicate is checked before sleeping, so an outcome set before the call is not missed, and a
// spurious wake-up goes back to sleep.
int TClientResult::Wait() {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [this] { return value_ != 0; });
  return value_;
}

bool TClientResult::WaitFor(int ms) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return value_ != 0; });
}

int TClientResult::Value() const {
  std::lock_guard<std::mutex> guard(lock_);
  return value_;
}

std::string TClientResult::Reason() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reason_;
}

// `prefix` is kept as a bare pointer, and `alive` and `log` are not owned: all three must outlive
// the worker. The result is shared, so either side may let go of it first.
TClientWorker::TClientWorker(TSocketThreadBase* owner, TLifetime* alive, int timeout,
                             std::shared_ptr<TClientResult> result, TOneLog& log, unsigned threadId,
                             const char* prefix)
    : TSocketThread(owner),
      alive_(alive),
      timeout_(timeout),
      resultOut_(std::move(result)),
      log_(log),
      threadId_(threadId),
      line_(prefix, &log, timeout),
      prefix_(prefix) {}

bool TClientWorker::StartClient(const std::string& address, int port) {
  // Set before the connect starts, because ConnectWait measures from it.
  startTick_ = std::chrono::steady_clock::now();
  return StartConnect(TTransport::Tcp, address, timeout_, port);
}

bool TClientWorker::ConnectWait() {
  if (std::chrono::steady_clock::now() - startTick_ > std::chrono::milliseconds(kConnectLimitMs)) {
    Log(3, std::string(prefix_) + " Connect TimeOut " + Peer());
    Failed("connect timed out");
    // Marks the outcome as decided, so that OnDisconnect does not log a second line for the same
    // failure.
    result_ = 2;
    return false;
  }
  // A refused or unreachable connect ends at once (OnDisconnect reports it)
  // instead of waiting out the connect limit.
  if (!Socket->Valid() || Socket->LastError.load() != 0) {
    const int error = Socket->LastError.load();
    Failed(error != 0 ? std::string("connect failed: ") + std::strerror(error) : "connect failed");
    return false;
  }
  return alive_->Alive();
}

bool TClientWorker::OnConnect() {
  // Recorded even if the servers are stopping, since it tells the waiting side that the peer was
  // reachable.
  resultOut_->SetConnected();
  Log(3, std::string(prefix_) + " Connected " + Peer());
  return alive_->Alive();
}

bool TClientWorker::OnDisconnect() {
  // An outcome already decided stands: a close after success (1) does not turn it into a failure.
  if (result_ == 0) {
    Log(3, std::string(prefix_) + " DisConnect " + Peer());
    Failed("connection closed");
    result_ = 2;
  }
  return false;
}

bool TClientWorker::StartTls(const TTlsContext& context, const TTlsPeer& peer) {
  std::string error;
  if (!Socket || !Socket->StartTls(alive_, context, timeout_, peer, error)) {
    Log(1, std::string(prefix_) + " ERROR TLS handshake failed (" + error + ") " + Peer());
    // result_ stays as it is; Report passes on anything but 1 as a failure with this reason.
    Failed("TLS handshake failed (" + error + ")");
    return false;
  }
  Log(2, std::string(prefix_) + " TLS " + Socket->Tls()->Description() + " " + Peer() +
             " verify=" + Socket->Tls()->VerifyResult());
  return true;
}

void TClientWorker::Report() {
  // The connection closes before the waiting thread learns the outcome, so
  // that its next attempt never overlaps this one at the peer.
  Socket.reset();
  if (result_ == 1) resultOut_->Set(1);
  else resultOut_->Set(2, failure_.empty() ? "no result" : failure_);
}

void TClientWorker::Failed(std::string reason) {
  if (failure_.empty()) failure_ = std::move(reason);
}

void TClientWorker::Log(int level, const std::string& text) { log_.Write(level, threadId_, text); }

}  // namespace pelmar
