// TQueueThread: works off the queue box. Each turn of the shared pass loop
// decides which queued messages are due (or follows the time-of-day
// schedule), runs up to `Multiple` + 1 deliveries side by side (that many
// delivery threads per pass, each taking the next due message as soon as it
// is free), and acts on each outcome: delivered or returned (removed),
// failed for now (counted as tried), or queued for longer than
// `QueueTimeout` (returned to the sender, removed). A delivery thread whose
// connection has just delivered a message sends the pass's next due entries
// of the same route over it (RSET between, at most kReuseLimit), each with
// its own outcome.
//
//   TQueueThread(mail, clock), Start(): Start runs the loop on a thread of
//     its own (the engine has made entries that a crash left "being
//     delivered" ready); false when the thread can't be started.
//   ~TQueueThread(): waits until the loop and every delivery have ended
//     (the caller clears the alive flag first).
//   RequestPass(): asks for a pass over every ready message at once (no
//     effect while a schedule exists).
//   QueueCheck(), QueueCron(), DeliverOne(): one interval pass, one
//     scheduled pass, one message; public for the loop and for tests.
//     QueueDisposal wakes the loop at once through RequestPass.
//   StartQueueThread(mail): the queue service as the engine starts it.
//
// An entry is `Status` 2 only while a client works on it and is ready again
// as soon as the attempt ends without result, so a stop or a failed attempt
// never loses it and no two deliveries of one entry overlap. A failed
// attempt leaves its reason with the entry (TOneBox::SetLastError) before
// it is counted: the server's reply, or what kept it from one.
//
// TLS towards exchangers is opportunistic: an exchanger address whose TLS
// handshake failed gets its later attempts in clear (until the next start),
// so a broken TLS peer never holds mail back until it is returned.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mail/passloop.h"
#include "queue/retrypolicy.h"
#include "queue/smarthost.h"
#include "store/mailbox.h"

namespace pelmar {

class TClientResult;
class TDns;
class TDueList;
class TJobGroup;
class TSmtpReuse;
class TMail;
class TOneBox;
class TOneLog;
class TSocketThreadBase;
struct TRouteAuth;

class TQueueThread : public TPassLoop {
 public:
  // How long a stop waits for a receiver's answer to a message already sent
  // (the entry then stays queued and is sent again later).
  static constexpr int kStopGraceMs = 5000;
  // Most messages one connection carries, one after the other. A connection
  // is never held idle: it ends as soon as no due entry of its route waits.
  static constexpr int kReuseLimit = 100;

  // `clock` empty: the system clock.
  TQueueThread(TMail& mail, TQueueClock clock = {});
  ~TQueueThread() override;
  TQueueThread(const TQueueThread&) = delete;
  TQueueThread& operator=(const TQueueThread&) = delete;

  void QueueCheck();
  void QueueCron();
  void DeliverOne(const TMList& message);

 private:
  void IntervalPass() override { QueueCheck(); }
  void ScheduledPass() override { QueueCron(); }
  void Pass(bool all);
  // `reason`: kept with the entry when no return can be made.
  void ReturnAndRemove(const TMList& message, const std::vector<std::string>& transcript,
                       unsigned thread, const std::string& reason);
  // One message and, with `pool`, the due entries of its route that its
  // connection can carry after it.
  void Deliver(const TMList& first, TDueList* pool);
  // DeliverOne on connections of its own. With `route`, a connection left on
  // offer after the delivery is returned, and `route` is set to its key.
  std::shared_ptr<TSmtpReuse> DeliverFresh(const TMList& message, std::string* route,
                                           unsigned thread);
  // After a delivery over `reuse`: the connection when it waits for another
  // message, else null (with the entry of `base` removed when the client
  // left that to the queue).
  std::shared_ptr<TSmtpReuse> Kept(std::shared_ptr<TSmtpReuse> reuse, const std::string& base,
                                   unsigned thread);
  // One message over a connection on offer, after `previous` (the base of
  // the message it delivered last: an offered connection leaves its
  // removal to the queue, done once this one is handed over); false when
  // it was not delivered there (the connection is then gone).
  bool SendOver(TSmtpReuse& session, const TMList& message, const std::string& previous,
                TJobGroup& removals, unsigned thread);
  std::function<void()> DeliveredAction(const std::string& base, unsigned thread);
  // The outcome; `reason` is set to what made a failed one fail.
  int TryAddress(const TMList& message, const std::string& mailFile, const std::string& address,
                 int port, const TRouteAuth& auth, unsigned thread,
                 std::shared_ptr<TSmtpReuse>* session, std::string& reason);
  // The client's outcome. A stop gives a client that is finishing its
  // dialogue kStopGraceMs more, then ends its wait for the receiver.
  int AwaitClient(TClientResult& result, std::atomic<int>& finishing);
  bool TlsFailedBefore(const std::string& address);
  void TlsFailed(const std::string& address);

  TMail& Mail;
  TDns* Dns;
  TOneBox* Queue;
  TOneLog& Log;
  TSocketThreadBase* Owner;
  TQueueClock Clock;
  std::vector<TSmartHostEntry> Hosts;  // read once: changes apply at the next start
  // Exchanger addresses whose TLS handshake failed; at most kMaxTlsFailed.
  static constexpr size_t kMaxTlsFailed = 1000;
  std::mutex tlsFailedLock_;
  std::set<std::string> tlsFailed_;
};

std::unique_ptr<TMailWorker> StartQueueThread(TMail& mail);

}  // namespace pelmar
