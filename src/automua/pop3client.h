// TPop3Client: one POP3 session against one address of a remote account, a
// client worker of the connection registry. It connects (given up after
// 15 seconds), runs `TPop3Dialogue` on its own thread, keeps the account's
// UID store after a successful session and reports one result through a
// `TFetchResult`: 1 success, 2 failure (the fetch then tries the next
// address). After a failure the store file keeps its old content, so the
// messages of that session are fetched again (delivery is at least once).
//
//   StartSession(address, account): loads the store and starts the connect
//     and the worker thread; false when it can't be started (the caller then
//     deletes the client and no result is set). On success the worker
//     belongs to its thread: the caller releases its std::unique_ptr.
//   TFetchResult::Wait(): blocks until the session has ended; every session
//     ends (connect limit, line time-out, the alive flag).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "automua/pop3dialogue.h"
#include "automua/uiddb.h"
#include "net/sessionline.h"
#include "net/socketthread.h"

namespace pelmar {

class TMail;
class TOneAutoMua;
class TOneLog;

class TFetchResult {
 public:
  void Set(int value);
  int Wait();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int value_ = 0;
};

class TPop3Client : public TSocketThread {
 public:
  static constexpr int kConnectLimitMs = 15000;

  TPop3Client(std::atomic<int>* alive, TMail& mail, int timeout,
              std::shared_ptr<TFetchResult> result, TSocketThreadBase* owner, unsigned threadId,
              TOneLog& log, TPop3Dialogue::TClock clock = {});
  ~TPop3Client() override;

  bool StartSession(const std::string& address, const TOneAutoMua& account);

  std::unique_ptr<TSocketThread> NewSession() override;
  void Cleanup() override;
  bool ConnectWait() override;
  bool OnConnect() override;
  bool Step() override;
  bool OnDisconnect() override;

 private:
  void Log(int level, const std::string& text);

  std::atomic<int>* alive_;
  TMail& mail_;
  int timeout_;
  std::shared_ptr<TFetchResult> resultOut_;
  unsigned threadId_;
  TOneLog& log_;
  TPop3Dialogue::TClock clock_;
  TSessionLine line_;
  TUidDbList store_;
  std::unique_ptr<TPop3Dialogue> dialogue_;
  int result_ = 0;
  std::chrono::steady_clock::time_point startTick_;
};

}  // namespace pelmar
