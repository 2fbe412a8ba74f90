// TSocketThread: the listener, session and client bodies over the hooks.
// Each body runs on a thread of the program's pool and owns its worker,
// which it deletes at the end; the registry counts the bodies so its
// shutdown wait knows when the last one has left.
#include "net/socketthread.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/lifetime.h"
#include "foundation/threadpool.h"
#include "net/socketthreadbase.h"

namespace pelmar {

TSocketThread::TSocketThread(TSocketThreadBase* owner) : Owner(owner) {
  if (Owner == nullptr || !Owner->Register(this)) Life.Stop();
}

TSocketThread::~TSocketThread() {
  State = kIdle;
  // The count goes before the socket: once released, the connection can't
  // be cut off for a newcomer any more, so its handle may be closed. The
  // socket goes before the slot, so that a worker that has left its slot
  // holds nothing of the registry any more.
  if (Owner != nullptr && admitted_) Owner->Release(admittedId_);
  Socket.reset();
  if (Owner != nullptr) Owner->Unregister(this);
}

void TSocketThread::KeepSession() {
  if (Owner != nullptr && admitted_) Owner->Keep(admittedId_);
}

TSocketThreadBase::TAdmit TSocketThread::MoveSession(TSocketThreadBase::TPool pool, int bound,
                                                     const std::string& account, int perAccount) {
  if (Owner == nullptr || !admitted_) return TSocketThreadBase::TAdmit::kAdmitted;
  TSocketThreadBase::TAdmit moved = Owner->Move(admittedId_, pool, bound, account, perAccount);
  if (moved != TSocketThreadBase::TAdmit::kAdmitted) return moved;
  // Read by the registry only while the worker is parked, after Hold took its lock.
  pool_ = pool;
  if (Socket) Owner->Loosen(Socket.get());
  return moved;
}

bool TSocketThread::StartListen(TTransport transport, int port, const std::string& bindAddr) {
  return StartListen(TSocket::Listen(Owner, transport, port, bindAddr));
}

bool TSocketThread::StartListen(std::unique_ptr<TSocket> socket) {
  Socket = std::move(socket);
  if (!Socket->Valid()) return false;
  if (!Launch(TBody::kListener)) {
    Socket.reset();
    return false;
  }
  return true;
}

bool TSocketThread::StartConnect(TTransport transport, const std::string& host, int timeout,
                                 int port) {
  Socket = TSocket::Connect(Owner, transport, host, port);
  Socket->StartTimer(timeout);
  if (!Launch(TBody::kClient)) {
    Socket.reset();
    return false;
  }
  return true;
}

bool TSocketThread::Launch(TBody body) {
  if (Owner != nullptr) Owner->ThreadStarting();
  if (TThreadPool::Shared().Run([this, body] { Run(this, body); })) return true;
  if (Owner != nullptr) Owner->ThreadEnded();
  return false;
}

void TSocketThread::Park(const TWake& wake, const TLifetime* alive) {
  parkAsked_ = true;
  wake_ = wake;
  parkAlive_ = alive;
}

void TSocketThread::Run(TSocketThread* worker, TBody body) {
  TSocketThreadBase* owner = worker->Owner;
  {
    std::unique_ptr<TSocketThread> self(worker);
    TLeave leave = TLeave::kDone;
    switch (body) {
      case TBody::kListener:
        self->ListenerBody();
        break;
      case TBody::kSession:
      case TBody::kResume:
        leave = self->SessionBody(body == TBody::kResume);
        break;
      case TBody::kClient:
        self->ClientBody();
        break;
    }
    // From the hand-over on, the worker may run on another thread already.
    if (leave == TLeave::kParked) {
      if (self->Socket) self->Socket->ReleaseBuffer();
      owner->Hold(self.release());
    } else {
      self->Cleanup();
    }
  }
  if (owner != nullptr) owner->ThreadEnded();
}

void TSocketThread::ListenerBody() {
  State = kListening;
  if (OnListenStart()) {
    while (Life.Alive()) {
      Socket->Wait(POLLIN, kAcceptPollMs);
      if (Socket->Datagrams()) {
        if (!Step()) break;
        continue;
      }
      if (!KeepListening()) break;
      TAddress address;
      int handle = Socket->Accept(&address);
      if (handle == -1) {
        // Out of descriptors (or the like) leaves the connection pending and
        // the socket readable: wait a polling interval instead of spinning.
        int e = Socket->LastError;
        if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR && e != ECONNABORTED)
          Socket->Wait(0, kAcceptPollMs);
        continue;
      }
      const int port = Socket->LocalPort();
      TSocketThreadBase::TSessionId id = 0;
      std::optional<TAddress> dropped;
      const bool yields = SessionsYield();
      TSocketThreadBase::TAdmit admit =
          Owner->Admit(address, port, PeerLimit(), id, yields, &dropped, Pool(), PeerGroupBits());
      if (dropped) Dropped(*dropped);
      if (admit != TSocketThreadBase::TAdmit::kAdmitted) {
        TurnAway(handle, address, admit);
        close(handle);
        continue;
      }
      std::unique_ptr<TSocketThread> session = NewSession();
      if (!session) {
        Owner->Release(id);
        close(handle);
        continue;
      }
      session->admitted_ = true;
      session->admittedId_ = id;
      session->Socket = TSocket::Accepted(Owner, handle);
      if (yields && session->Socket->Valid()) Owner->Track(id, handle);
      if (session->Launch(TBody::kSession)) session.release();
    }
  }
  State = kEnding;
  OnListenEnd();
}

TSocketThread::TLeave TSocketThread::SessionBody(bool resumed) {
  if (!resumed) {
    State = kInSession;
    if (!OnConnect()) parkAsked_ = false;
    else if (Steps() == TLeave::kParked) return TLeave::kParked;
  } else if (Steps() == TLeave::kParked) {
    return TLeave::kParked;
  }
  State = kEnding;
  OnDisconnect();
  return TLeave::kDone;
}

void TSocketThread::ClientBody() {
  State = kConnecting;
  bool connected = true;
  while (Life.Alive()) {
    Socket->CheckConnect(kConnectPollMs);
    if (!ConnectWait()) {
      connected = false;
      break;
    }
    if (Socket->Connected) break;
    if (Socket->TimerFired) {
      State = kConnecting;
      if (!ConnectTimeout()) {
        connected = false;
        break;
      }
    }
  }
  if (connected) {
    State = kInSession;
    if (OnConnect()) Steps();
  }
  State = kEnding;
  while (Life.Alive() && OnDisconnect()) {
  }
}

TSocketThread::TLeave TSocketThread::Steps() {
  while (Life.Alive() && Step()) {
    if (!parkAsked_) continue;
    parkAsked_ = false;
    // Only a registry can hold a worker; without one the wait is the step's.
    if (Owner != nullptr && Owner->CanHold()) return TLeave::kParked;
  }
  return TLeave::kDone;
}

}  // namespace pelmar
