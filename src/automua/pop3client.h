// TPop3Client: one POP3 session against one address of a remote account, a
// client worker (`TClientWorker`). It connects (given up after
// 15 seconds), runs `TPop3Dialogue` on its own thread, keeps the account's
// UID store after a successful session and reports one result through a
// `TClientResult`: 1 success, 2 failure (the fetch then tries the next
// address). After a failure the store file keeps its old content, so the
// messages of that session are fetched again (delivery is at least once).
//
//   StartSession(address, account): loads the store and starts the connect
//     and the worker thread; false when it can't be started (the caller then
//     deletes the client and no result is set). On success the worker
//     belongs to its thread: the caller releases its std::unique_ptr.
//   TClientResult::Wait(): blocks until the session has ended; every session
//     ends (connect limit, line time-out, the alive flag).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "automua/pop3dialogue.h"
#include "automua/uiddb.h"
#include "foundation/lifetime.h"
#include "net/clientworker.h"

namespace pelmar {

class TMail;
class TOneAutoMua;
class TOneLog;

class TPop3Client : public TClientWorker {
 public:
  TPop3Client(TLifetime* alive, TMail& mail, int timeout, std::shared_ptr<TClientResult> result,
              TSocketThreadBase* owner, unsigned threadId, TOneLog& log,
              TPop3Dialogue::TClock clock = {});
  ~TPop3Client() override;

  bool StartSession(const std::string& address, const TOneAutoMua& account);

  std::unique_ptr<TSocketThread> NewSession() override;
  void Cleanup() override;
  bool OnConnect() override;
  bool Step() override;

  // Port 995 speaks TLS from the first byte.
  static constexpr int kPop3sPort = 995;

 private:
  bool StartTls();

  std::string Peer() const override;

  TMail& mail_;
  TPop3Dialogue::TClock clock_;
  TUidDbList store_;
  int port_ = 0;
  std::string server_;  // the name the server's certificate must carry
  std::unique_ptr<TPop3Dialogue> dialogue_;
};

}  // namespace pelmar
