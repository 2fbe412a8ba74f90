// TMailRun: what the mail servers keep from one engine to the next while the
// program runs. A reload builds a new engine from the settings files while
// the sessions of the former one finish on the settings they began with;
// both engines then work on one store and one set of ports, and what must
// be one for both lives here:
//
//   Sockets: the listening sockets (a port that stays is never closed).
//   Dns: the DNS service of the current engine, which a reload replaces;
//     the sessions of every engine resolve through it. It is handed out
//     shared, so that a lookup in progress keeps the service it began on.
//   AppendLocks: the locks of the files that alias members append to.
//   Queue: the queue thread that hears of new queue entries: the current
//     engine's, so that a message a former engine's session commits is
//     tried at once too. Name(queue) names it; Withdraw(queue) names none
//     if it still names `queue` (an engine that ends after its successor
//     started leaves the successor's named); Queued(base) tells the named
//     one of an entry. Withdraw waits for a Queued call in progress, so a
//     queue thread may go once it is withdrawn.
//   Recovered: the store's start-up recovery has run. It runs once, for
//     the first engine: recovering under sessions that still commit copies
//     would take their copies in the making for a crash's leftovers.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "mail/appendlocks.h"
#include "net/listensockets.h"

namespace pelmar {

class TDns;
class TMailWorker;

class TDnsShare {
 public:
  std::shared_ptr<TDns> Get() const;
  void Set(std::shared_ptr<TDns> dns);

 private:
  mutable std::mutex lock_;
  std::shared_ptr<TDns> dns_;
};

class TQueueNotice {
 public:
  void Name(TMailWorker* queue);
  void Withdraw(const TMailWorker* queue);
  void Queued(const std::string& base);

 private:
  std::mutex lock_;
  TMailWorker* queue_ = nullptr;
};

struct TMailRun {
  TListenSockets Sockets;
  TDnsShare Dns;
  TAppendLocks AppendLocks;
  TQueueNotice Queue;
  bool Recovered = false;
};

}  // namespace pelmar
