// TQueueThread: works off the queue box. Each turn of the shared pass loop
// decides which queued messages are due (or follows the time-of-day
// schedule) and puts them on the list of due entries (TDueList); a message
// just accepted into the queue goes on that list at once, before them, when
// the queue is worked off by itself (QueueAlways, no schedule), so it is
// tried as soon as a delivery worker is free instead of at the next turn
// (the turns stay for retries). Up to `Multiple` + 1 delivery workers
// take the entries one after the other and act on each outcome: delivered
// or returned (removed), failed for now (counted as tried), or queued for
// longer than `QueueTimeout` (returned to the sender, removed). A pass ends
// when its last entry has been tried. A worker whose connection has just
// delivered a message sends the next due entries of the same route over it
// (RSET between, at most kReuseLimit), each with its own outcome.
//
// A destination none of whose addresses takes a connection is down
// (TDownDestinations): logged once, and the entries for it are counted as
// tried without a connection for the rest of that pass and for a short time
// after, so that they wait for their next retry instead of each knocking on
// the closed door. A pass asked for by hand tries every destination again.
//
//   TQueueThread(mail, clock, turnMs), Start(): Start runs the loop on a
//     thread of its own (the engine has made entries that a crash left
//     "being delivered" ready); false when the thread can't be started.
//   ~TQueueThread(): waits until the loop and every delivery have ended
//     (the caller clears the engine's serving flag first).
//   RequestPass(): asks for a pass over every ready message at once (no
//     effect while a schedule exists).
//   Queued(base): a message was committed to the queue; tried at once
//     (see above), unless more than kMaxArrivals wait to be put on the list
//     (the next pass takes the rest).
//   QueueCheck(), QueueCron(), DeliverOne(): one interval pass, one
//     scheduled pass, one message; public for the loop and for tests.
//     QueueDisposal wakes the loop at once through RequestPass.
//   StartQueueThread(mail): the queue service as the engine starts it.
//
// An entry is `Status` 2 only while a client works on it and is ready again
// as soon as the attempt ends without result, so a stop or a failed attempt
// never loses it, and the list of due entries holds it once, so no two
// deliveries of one entry overlap. A failed attempt leaves its reason with
// the entry (TOneBox::SetLastError) before it is counted: the server's
// reply, or what kept it from one.
//
// TLS towards exchangers is opportunistic: an exchanger address whose TLS
// handshake failed gets its later attempts in clear (until the next start),
// so a broken TLS peer never holds mail back until it is returned.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/jobgroup.h"
#include "foundation/lifetime.h"
#include "mail/passloop.h"
#include "queue/downdestinations.h"
#include "queue/duelist.h"
#include "queue/retrypolicy.h"
#include "queue/mtastspolicies.h"
#include "queue/smarthost.h"
#include "queue/tlspolicy.h"
#include "store/mailbox.h"

namespace pelmar {

class TClientResult;
class TDns;
class TSmtpReuse;
class TMail;
class TOneBox;
class TOneLog;
class TSocketThreadBase;
struct TRouteAuth;
class TDestination;

class TQueueThread : public TPassLoop {
 public:
  // How long a stop waits for a receiver's answer to a message already sent
  // (the entry then stays queued and is sent again later).
  static constexpr int kStopGraceMs = 5000;
  // Most messages one connection carries, one after the other. A connection
  // is never held idle: it ends as soon as no due entry of its route waits.
  static constexpr int kReuseLimit = 100;
  static constexpr size_t kMaxArrivals = 1000;
  static constexpr int kUnreachedCounters = 1;

  // `clock` empty: the system clock.
  TQueueThread(TMail& mail, TQueueClock clock = {}, int turnMs = kTurnMs);
  ~TQueueThread() override;
  TQueueThread(const TQueueThread&) = delete;
  TQueueThread& operator=(const TQueueThread&) = delete;

  void QueueCheck();
  void QueueCron();
  void DeliverOne(const TMList& message);
  void Queued(const std::string& base) override;

 private:
  // How one address took a message: not at all (no client could be
  // started), delivered (or returned), failed after a connection, or
  // failed without one.
  enum class TAttempt { kNotStarted, kDelivered, kFailed, kUnreachable };

  void IntervalPass() override { QueueCheck(); }
  void ScheduledPass() override { QueueCron(); }
  // Puts new arrivals on the list and starts the workers it wants.
  void Serve() override;
  void TakeArrivals();
  void Pass(bool all);
  // A delivery worker: takes due entries until none waits.
  void Work();
  std::string RouteOf(const TDf& df) const;
  // `reason`: kept with the entry when no return can be made.
  void ReturnAndRemove(const TMList& message, const std::vector<std::string>& transcript,
                       unsigned thread, const std::string& reason);
  // Not delivered for `reason`: returned when it has been queued too long,
  // else counted as tried.
  void Deferred(const TMList& message, const std::string& reason, unsigned thread);
  // One entry and, with `reuse`, the due entries of its route that its
  // connection can carry after it.
  void Deliver(const TDueEntry& first, bool reuse);
  // The attempt on an entry has ended: off the due list.
  void Finished(const std::string& base);
  // DeliverOne on connections of its own, for an entry of `pass`. With
  // `route`, a connection left on offer after the delivery is returned, and
  // `route` is set to its key. `ended` false: the entry went to
  // CountUnreached, which ends it.
  std::shared_ptr<TSmtpReuse> DeliverFresh(const TMList& message, unsigned pass, std::string* route,
                                           unsigned thread, bool& ended);
  // An entry whose destination is known down, counted as tried without a
  // connection. At most kUnreachedCounters workers at a time count them
  // while the others go on with other entries: each count may replace a
  // record and sync it, and thousands of those side by side would hold the
  // disk from the messages being accepted meanwhile (with one, acceptance
  // stays as fast as idle; two count a third faster, but make it up to
  // half as slow again).
  void CountUnreached(const TMList& message, const std::string& reason, unsigned thread);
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
  // `reason` is set to what made a failed attempt fail.
  TAttempt TryAddress(const TMList& message, const std::string& mailFile,
                      const std::string& address, int port, const TRouteAuth& auth,
                      const TTlsPolicy& policy, unsigned thread,
                      std::shared_ptr<TSmtpReuse>* session, std::string& reason);
  // What TLS the exchanger of `dest`'s address `index` must be reached
  // with, looked up once per exchanger of an attempt (`known`).
  TTlsPolicy PolicyOf(const TDestination& dest, int index, const std::string& domain,
                      const std::optional<TStsPolicy>& sts, unsigned thread,
                      std::map<std::string, TTlsPolicy>& known);
  // The MTA-STS policy of a recipient domain (MtaSts on), or none.
  std::optional<TStsPolicy> StsPolicyOf(const std::string& domain, unsigned thread);
  // The client's outcome. A stop gives a client that is finishing its
  // dialogue kStopGraceMs more, then ends its wait for the receiver.
  int AwaitClient(TClientResult& result, TLifetime& finishing);
  bool TlsFailedBefore(const std::string& address);
  void TlsFailed(const std::string& address);

  TMail& Mail;
  std::shared_ptr<TDns> Dns;  // the engine's at the start: the queue ends before it
  TOneBox* Queue;
  TOneLog& Log;
  TSocketThreadBase* Owner;
  TQueueClock Clock;
  std::vector<TSmartHostEntry> Hosts;  // read once: changes apply at the next start
  TDueList due_;
  TDownDestinations down_;
  // Entries of destinations known down, counted as tried by at most
  // kUnreachedCounters workers at a time (see CountUnreached).
  struct TUnreached {
    TMList Message;
    std::string Reason;
  };
  std::mutex unreachedLock_;
  std::deque<TUnreached> unreached_;
  int unreachedCounters_ = 0;
  unsigned passes_ = 0;  // numbers the passes (loop thread only)
  std::mutex arrivalsLock_;
  std::vector<std::string> arrivals_;  // bases committed, not yet on due_
  // Exchanger addresses whose TLS handshake failed; at most kMaxTlsFailed.
  static constexpr size_t kMaxTlsFailed = 1000;
  std::mutex tlsFailedLock_;
  std::set<std::string> tlsFailed_;
  TStsPolicies sts_;   // kept in the data directory's mta-sts folder
  TJobGroup workers_;  // declared last: it ends first, waiting for the workers
};

std::unique_ptr<TMailWorker> StartQueueThread(TMail& mail);

}  // namespace pelmar
