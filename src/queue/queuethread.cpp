// Queue processing: see queuethread.h.
#include "queue/queuethread.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>

#include "dns/dns.h"
#include "foundation/format.h"
#include "foundation/jobgroup.h"
#include "foundation/log.h"
#include "mail/heldmail.h"
#include "mail/mail.h"
#include "mail/returnmail.h"
#include "mailauth/authdns.h"
#include "net/address.h"
#include "queue/destination.h"
#include "queue/duelist.h"
#include "queue/smtpclient.h"

namespace pelmar {

namespace {

// Delivers the queued messages over SMTP. Passes list the queue and arrivals are read one by one;
// both put entries into due_, from which workers take them. Deliver sends an entry over a
// connection kept from the delivery before, or through DeliverFresh, which finds the destination,
// chooses the TLS demands and tries the addresses in turn. A message that can't be delivered is
// counted as tried or, when expired or its host is unknown, returned. The arrivals, the unreached
// entries and the addresses whose TLS failed are shared under locks of their own. An entry taken
// must be finished, since its pass waits for that.
const char* const kFatalHead = "    --- The following addresses had parmanent fatal errors ---";
const char* const kTranscriptHead = "    --- Transcript of session follws ---";

// Without a resolver the lookup reports 0 results and leaves its outputs alone, so the caller has
// something to call either way.
TLookup ResolverLookup(TDns* dns, unsigned thread) {
  if (dns) return LookupThrough(*dns, thread);
  return [](const std::string&, uint16_t, std::vector<uint32_t>&, std::vector<std::string>&) {
    return 0;
  };
}

// The removals of delivered entries of one delivery thread run beside the
// connection that carries the next message: removals running at the same
// time share their directory syncs. At most this many run at once, so a
// crash finds few taken messages still queued.
constexpr size_t kRemovalsInFlight = 4;

}  // namespace

TQueueThread::TQueueThread(TMail& mail, TQueueClock clock, int turnMs)
    : TPassLoop(mail, turnMs),
      Mail(mail),
      Dns(mail.Dns()),
      Queue(mail.GetQueue()),
      Log(mail.Log()),
      Owner(mail.Registry()),
      Clock(clock ? std::move(clock) : TQueueClock(SystemClock)),
      Hosts(SmartHostEntries(mail.Hosts())),
      sts_(mail.DataDir() + "/mta-sts") {}

TQueueThread::~TQueueThread() {
  JoinLoop();
  // Workers run Work on this object, so its members have to stay until the last one has ended.
  workers_.Wait();
}

// A request takes every ready entry; without one only those due by their age are taken, and with
// QueueAlways 0 nothing is.
void TQueueThread::QueueCheck() {
  const bool request = TakeRequest();
  if (!request && Mail.Option().QueueAlways == 0) return;
  // Asked for by hand: whatever was found down is tried again.
  if (request) down_.Clear();
  Pass(request);
}

// Every ready entry is taken, as for a request, but the destinations found down stay marked.
void TQueueThread::QueueCron() {
  if (Mail.Option().QueueAlways == 0) return;
  Pass(true);
}

void TQueueThread::Queued(const std::string& base) {
  if (Mail.Option().QueueAlways == 0 || Scheduled()) return;
  {
    std::lock_guard<std::mutex> guard(arrivalsLock_);
    // A message beyond the limit is merely not tried at once: it stays in the queue for a later
    // pass to list.
    if (arrivals_.size() >= kMaxArrivals) return;
    arrivals_.push_back(base);
  }
  Wake();
}

void TQueueThread::Serve() {
  // Done before the hiring, so that the due list already holds the arrivals when it says how many
  // workers to start. The limit it gets is Multiple + 1, so a Multiple of 0 still allows one.
  TakeArrivals();
  for (int n = due_.Hire(Mail.Option().Multiple + 1); n > 0; --n) workers_.Run([this] { Work(); });
}

void TQueueThread::TakeArrivals() {
  std::vector<std::string> bases;
  {
    std::lock_guard<std::mutex> guard(arrivalsLock_);
    // Swapped out under the lock and looked up in the queue without it, so Queued doesn't wait for
    // those reads.
    bases.swap(arrivals_);
  }
  for (const std::string& base : bases) {
    TMList message{base, {}};
    // Gone, or tried by a pass in the meantime: nothing to do at once.
    if (!Queue || !Queue->ReadDf(base, message.Df) || message.Df.Status != TStatus::kReady ||
        message.Df.TryTime != 0)
      continue;
    // Added under the number 0 instead of one that Pass draws for itself and waits on.
    due_.Add(message, RouteOf(message.Df), 0, true);
  }
}

std::string TQueueThread::RouteOf(const TDf& df) const {
  // The last @ divides the address, since a quoted local part may hold one too. Without any the
  // route is empty, and DeliverFresh later records the missing domain.
  const size_t at = df.To.rfind('@');
  return at == std::string::npos ? std::string() : RouteKey(df.To.substr(at + 1), Hosts);
}

// Blocks while entries it added are unfinished. `all` takes every ready entry; otherwise IsDue
// chooses by the time of the last try and QueueAge.
void TQueueThread::Pass(bool all) {
  if (!Queue) return;
  Mail.Held().DeliverReleased(CurrentThreadNumber());
  // Entries whose attempt ends while the queue is listed may be listed as
  // they were before it: the due list leaves them out.
  due_.Listing(true);
  // Every ready entry, however many: a capped listing would offer the same
  // oldest ones to every pass and never reach the rest.
  std::vector<TMList> list;
  Queue->GetMList(list, false, std::numeric_limits<int>::max());
  const TMailOption& option = Mail.Option();
  const double now = Clock();
  // Holds pointers into `list`, which therefore must not change until the entries have been added.
  std::vector<const TMList*> due;
  for (const TMList& message : list)
    if (all || IsDue(message.Df.TryTime, now, option.QueueAge, false)) due.push_back(&message);
  auto nextAttempt = [&](const TMList* m) {
    return NextAttempt(m->Df.TryTime, m->Df.ArriveTime, option.QueueAge);
  };
  // The longest overdue go first; entries with the same next time keep the order of the listing.
  std::stable_sort(due.begin(), due.end(), [&](const TMList* a, const TMList* b) {
    return nextAttempt(a) < nextAttempt(b);
  });
  // A number of its own lets Left count the entries of this pass apart from others; it also goes
  // to down_ with each delivery.
  const unsigned pass = ++passes_;
  for (const TMList* message : due) due_.Add(*message, RouteOf(message->Df), pass);
  // Kept on through the Add calls, since `list` may hold entries whose delivery ended after
  // GetMList read them.
  due_.Listing(false);
  // The pass ends with its last delivery: no message is taken twice.
  WaitServing([&] { return due_.Left(pass) == 0; });
}

void TQueueThread::Work() {
  while (std::optional<TDueEntry> entry = due_.TakeOrLeave(alive_->Alive())) Deliver(*entry, true);
}

// Makes a return mail and deletes the message only when that has been stored. If either step fails
// the message stays queued with the reason and a counted try, so it doesn't vanish without a
// return.
void TQueueThread::ReturnAndRemove(const TMList& message,
                                   const std::vector<std::string>& transcript, unsigned thread,
                                   const std::string& reason) {
  std::string mailFile;
  Queue->MailPath(message.Base, mailFile);
  std::string path;
  const bool made = MakeReturnMail(Mail, message.Df, transcript, path, mailFile);
  if (made && SendReturnMail(Mail, thread, message.Df, path) == 1) {
    Queue->DeleteMail(message.Base);
    return;
  }
  if (!made) Log.Write(1, thread, "QUEUE-THREAD ERROR make return mail");
  Queue->SetLastError(message.Base, reason + (made ? "; the return mail could not be stored"
                                                   : "; no return mail could be made"));
  Queue->CountTry(thread, message.Base);
}

// Runs one client against one address and blocks until the outcome is known. `reason` is set only
// when the message was not delivered, `*session` only when it was and `session` isn't null. A
// message not delivered is put back to ready, so the caller may go on with the next address.
TQueueThread::TAttempt TQueueThread::TryAddress(const TMList& message, const std::string& mailFile,
                                                const std::string& address, int port,
                                                const TRouteAuth& auth, const TTlsPolicy& policy,
                                                unsigned thread,
                                                std::shared_ptr<TSmtpReuse>* session,
                                                std::string& reason) {
  const TMailOption& option = Mail.Option();
  std::string remoteName;
  if (option.SmtpResolve == 1 && Dns) {
    std::vector<int32_t> ttls;
    std::vector<uint32_t> values;
    std::vector<std::string> names;
    if (Dns->Lookup(thread, address, ttls, values, names, kTypePtr) > 0 && !names.empty())
      remoteName = names[0];
  }
  // Shared with the client, which may be deleted before the outcome is read here.
  auto result = std::make_shared<TClientResult>();
  auto client = std::make_unique<TSmtpClient>(alive_, Mail, option.SmtpClientTimeOut, result, Owner,
                                              thread, Log, remoteName);
  // A smart host is verified by its configured name. DANE and PKIX demands go to the client as
  // they are, and a failure noted earlier for the address doesn't turn TLS off for them. In the
  // remaining cases, a testing policy included, an address whose handshake failed before is tried
  // without TLS.
  if (!auth.SmartHost.empty()) {
    client->VerifyAs(auth.SmartHost);
  } else if (policy.Demand == TTlsDemand::kDane || policy.Demand == TTlsDemand::kPkix) {
    client->ApplyPolicy(policy);
  } else {
    if (policy.StsTesting) client->ApplyPolicy(policy);
    if (TlsFailedBefore(address)) {
      Log.Write(
          2, thread,
          Format("QUEUE-THREAD %s without TLS: its TLS handshake failed before", address.c_str()));
      client->WithoutTls();
    } else {
      client->OnTlsFailed([this, address] { TlsFailed(address); });
    }
  }
  client->OnDelivered(DeliveredAction(message.Base, thread));
  // Taken before the start: from then on the client's thread may end and
  // delete the client at any moment.
  std::shared_ptr<TLifetime> finishing = client->FinishingFlag();
  std::shared_ptr<TSmtpReuse> reuse;
  if (session) {
    reuse = std::make_shared<TSmtpReuse>(finishing);
    client->ReuseWith(reuse);
  }
  // Being delivered before the client starts: no other attempt may take it.
  Queue->SetSending(message.Base);
  if (!client->Start(address, port, mailFile, message.Df, auth.Password, auth.User, auth.Auth)) {
    // The client is still owned here and goes with the return; only the mark in the queue has to
    // be undone.
    Queue->SetReady(message.Base);
    reason = address + ": no connection could be started";
    return TAttempt::kNotStarted;
  }
  client.release();  // the worker thread owns it now
  if (AwaitClient(*result, *finishing) == 1) {
    if (reuse) *session = Kept(std::move(reuse), message.Base, thread);
    return TAttempt::kDelivered;
  }
  Queue->SetReady(message.Base);
  reason = address + ": " + result->Reason();
  // The difference matters to DeliverFresh: only kUnreachable counts towards marking the
  // destination down.
  return result->Connected() ? TAttempt::kFailed : TAttempt::kUnreachable;
}

// Taken by the receiver (or returned): gone from the queue for good, also
// while the servers stop, so that a crash from then on can't send it again.
std::function<void()> TQueueThread::DeliveredAction(const std::string& base, unsigned thread) {
  // `base` is copied into the action: Deliver changes `previous` while removals started with it
  // may still run.
  return [this, base, thread] {
    if (!Queue->RemoveDelivered(base))
      Log.Write(1, thread,
                Format("QUEUE-THREAD ERROR Delivered entry not removed (%s)", base.c_str()));
  };
}

// Settles who removes a delivered message. If the client did, there is no session to keep. With a
// connection on offer the removal is still owed, and Deliver sees to it later; without one it is
// done here. A result that isn't null thus means that `base` is delivered but not yet removed.
std::shared_ptr<TSmtpReuse> TQueueThread::Kept(std::shared_ptr<TSmtpReuse> reuse,
                                               const std::string& base, unsigned thread) {
  if (!reuse->LeftToQueue()) return nullptr;  // the client removed it
  if (reuse->Offered()) return reuse;
  DeliveredAction(base, thread)();
  return nullptr;
}

// Hands the message to the open connection and meanwhile removes the one delivered before it. On
// false the caller must deliver the message the fresh way. `previous` is removed in either case,
// because its removal was left to this thread and Deliver won't come back to it.
bool TQueueThread::SendOver(TSmtpReuse& session, const TMList& message, const std::string& previous,
                            TJobGroup& removals, unsigned thread) {
  std::string mailFile;
  auto result = std::make_shared<TClientResult>();
  bool given = false;
  if (Queue->MailPath(message.Base, mailFile)) {
    Queue->SetSending(message.Base);
    given = session.Give({mailFile, message.Df, result, DeliveredAction(message.Base, thread)});
    if (!given) Queue->SetReady(message.Base);
  } else {
    session.Release();  // the fresh way logs it
  }
  // Removed while the connection carries this one.
  removals.WaitBelow(kRemovalsInFlight);
  removals.Run(DeliveredAction(previous, thread));
  if (!given) return false;
  if (AwaitClient(*result, session.Finishing()) != 1) {
    Queue->SetReady(message.Base);
    return false;
  }
  return true;
}

// Carries a chain of messages of one route. For A, B and C: A is delivered fresh and leaves a
// session, B goes over it while the entry of A is removed, and C while that of B is. When no more
// come, the session is released and the entry of C removed here. A message the session can't carry
// starts anew on connections of its own.
void TQueueThread::Deliver(const TDueEntry& first, bool reuse) {
  const unsigned thread = CurrentThreadNumber();
  std::shared_ptr<TSmtpReuse> session;  // a connection on offer after a delivery
  std::string route;
  int carried = 0;
  std::string previous;  // the base of the last message delivered
  TJobGroup removals;    // ends before the delivery does
  for (std::optional<TDueEntry> entry = first; entry;) {
    const TMList& message = entry->Message;
    bool ended = true;  // false: the counting of unreached entries ends it
    if (session && SendOver(*session, message, previous, removals, thread)) {
      session = Kept(std::move(session), message.Base, thread);
      ++carried;
    } else {
      // Not carried (or nothing to carry it): as without reuse, on
      // connections of its own.
      session = DeliverFresh(message, entry->Pass, reuse ? &route : nullptr, thread, ended);
      // The fresh message is the first on its connection, so kReuseLimit is the number of messages
      // one connection may carry, this one included.
      carried = 1;
    }
    // Copied, because `message` refers into `entry`, which is reset below.
    previous = message.Base;
    if (ended) Finished(previous);
    entry.reset();
    if (session && carried < kReuseLimit && alive_->Alive()) entry = due_.TakeFor(route);
    if (session && !entry) {
      session->Release();
      DeliveredAction(previous, thread)();
      session.reset();
    }
  }
}

// Without reuse the route is passed as null, so no session comes back and the loop ends after this
// message.
void TQueueThread::DeliverOne(const TMList& message) { Deliver(TDueEntry{message, 0}, false); }

// An entry taken from due_ has to come through here, or its pass goes on waiting; those that
// CountUnreached drops on a stop are the exception.
void TQueueThread::Finished(const std::string& base) {
  if (due_.Done(base)) Wake();  // the last entry of its pass
}

// Counts a try for an entry whose destination is down. The entry joins a shared list that at most
// kUnreachedCounters workers work off at a time, while others go back to their deliveries. A
// counter stays until the list is empty, so it also finishes entries that other workers added.
void TQueueThread::CountUnreached(const TMList& message, const std::string& reason,
                                  unsigned thread) {
  {
    std::lock_guard<std::mutex> guard(unreachedLock_);
    unreached_.push_back({message, reason});
    // The workers counting them take it too.
    if (unreachedCounters_ >= kUnreachedCounters) return;
    ++unreachedCounters_;
  }
  for (;;) {
    TUnreached next;
    {
      std::lock_guard<std::mutex> guard(unreachedLock_);
      // A stop leaves them ready and uncounted: no expiry after it.
      if (!alive_->Alive()) unreached_.clear();
      if (unreached_.empty()) {
        // Lowered under the same lock that found the list empty: a worker adding an entry either
        // still sees this counter, which then sees the entry, or finds the number lowered and
        // counts itself.
        --unreachedCounters_;
        return;
      }
      next = std::move(unreached_.front());
      unreached_.pop_front();
    }
    // Done outside the lock, since it updates the queue and may make a return mail.
    Deferred(next.Message, next.Reason, thread);
    Finished(next.Message.Base);
  }
}

bool TQueueThread::TlsFailedBefore(const std::string& address) {
  std::lock_guard<std::mutex> guard(tlsFailedLock_);
  return tlsFailed_.count(address) != 0;
}

void TQueueThread::TlsFailed(const std::string& address) {
  std::lock_guard<std::mutex> guard(tlsFailedLock_);
  // Keeps the set bounded; a forgotten address costs another failed handshake before it is noted
  // again.
  if (tlsFailed_.size() >= kMaxTlsFailed) tlsFailed_.clear();
  tlsFailed_.insert(address);
}

// Polls for the outcome. After a stop the client gets kStopGraceMs to end by itself, counted from
// the first poll that notices; then it is told to stop. The wait goes on until there is a result
// even so: returning earlier could set a message ready that the receiver has taken.
int TQueueThread::AwaitClient(TClientResult& result, TLifetime& finishing) {
  using TClock = std::chrono::steady_clock;
  std::optional<TClock::time_point> stopped;
  while (!result.WaitFor(kPollMs)) {
    if (alive_->Alive()) continue;
    if (!stopped) stopped = TClock::now();
    if (TClock::now() - *stopped >= std::chrono::milliseconds(kStopGraceMs)) finishing.Stop();
  }
  return result.Value();
}

// Records a try that didn't deliver. Expiry is judged first, by the time of arrival and
// QueueTimeout in minutes: an expired message gets a return mail instead of another try.
void TQueueThread::Deferred(const TMList& message, const std::string& reason, unsigned thread) {
  const TDf& df = message.Df;
  const TMailOption& option = Mail.Option();
  if (IsExpired(df.ArriveTime, Clock(), option.QueueTimeout)) {
    ReturnAndRemove(message,
                    {kFatalHead, Format("<%s>", df.To.c_str()),
                     Format(" (expanded from: %s)", df.From.c_str()), "", kTranscriptHead,
                     Format("%s... Deferred: Connection refused by %s", df.To.c_str(),
                            option.ServerName.c_str()),
                     Format("Message could not be delivered for %d minutes", option.QueueTimeout),
                     "Message will be deleted from queue", ""},
                    thread, reason);
    return;
  }
  Queue->SetLastError(message.Base, reason);
  Queue->CountTry(thread, message.Base);
}

// Delivers one message on connections of its own: first the checks of the message itself, then the
// destination, its down mark, the policies and the addresses in order. A result that isn't null is
// a session whose message is still to be removed, and `*route` is set with it. `ended` turns false
// on one path only, where CountUnreached finishes the entry.
std::shared_ptr<TSmtpReuse> TQueueThread::DeliverFresh(const TMList& message, unsigned pass,
                                                       std::string* route, unsigned thread,
                                                       bool& ended) {
  const TDf& df = message.Df;
  const TMailOption& option = Mail.Option();
  std::string mailFile;
  if (!Queue->MailPath(message.Base, mailFile)) {
    // A record without its message text: nothing that could be sent.
    Log.Write(1, thread, Format("QUEUE-THREAD ERROR Mail file not found (%s)", mailFile.c_str()));
    Queue->SetLastError(message.Base, "message file not found");
    return nullptr;
  }
  if (df.Bounce == 1 && Mail.IsLocalDomain(df.To)) {  // a return kept for the postmaster
    DeliverKeptReturn(Mail, thread, *Queue, message);
    return nullptr;
  }
  size_t at = df.To.rfind('@');
  // "user@" has an @ but nothing behind it, and is refused like "user".
  if (at == std::string::npos || at + 1 == df.To.size()) {
    Log.Write(1, thread, Format("QUEUE-THREAD ERROR Domain not found (%s)", df.To.c_str()));
    Queue->SetLastError(message.Base, "no domain in the recipient");
    return nullptr;
  }
  const std::string domain = df.To.substr(at + 1);

  TDestination dest(&Log, ResolverLookup(Dns.get(), thread));
  TRouteAuth auth = RouteDomain(domain, Hosts, option.MxOnly != 0, dest, alive_);
  // No address although the name servers answered: the message is returned at once. With
  // Unresolved set it goes on instead and ends in Deferred, to be tried again.
  if (dest.Count() == 0 && !dest.Unresolved) {
    // A stop may have cut the lookups short, so an empty result then proves nothing.
    if (!alive_->Alive()) return nullptr;
    ReturnAndRemove(message,
                    {kFatalHead, Format("<%s>", df.To.c_str()), "", kTranscriptHead,
                     Format("550 <%s>... Host unknown(Name server: %s: host not found)",
                            df.To.c_str(), domain.c_str()),
                     ""},
                    thread, Format("Host unknown (%s)", domain.c_str()));
    return nullptr;
  }
  const std::string where = dest.Name(domain);
  // A destination marked down costs no connection attempt, only a counted try with the reason kept
  // in the mark.
  if (auto down = down_.Down(where, Clock(), pass)) {
    ended = false;
    CountUnreached(message, *down + " (destination down: not tried)", thread);
    return nullptr;
  }

  // No name server answered: tried again like a server that answered 4xx.
  std::string reason = "no address to try";
  if (dest.Unresolved) {
    Log.Write(1, thread,
              Format("QUEUE-THREAD ERROR Name server not answering (%s)", domain.c_str()));
    reason = Format("Name server not answering (%s)", domain.c_str());
  }
  TAttempt attempt = TAttempt::kNotStarted;
  bool reached = false;
  int unreachable = 0;
  std::shared_ptr<TSmtpReuse> session;
  // One entry per exchanger, so that several addresses of it cost one policy lookup and one log
  // line.
  std::map<std::string, TTlsPolicy> policies;
  // Asked only when there is an exchanger to apply it to.
  const std::optional<TStsPolicy> sts =
      auth.SmartHost.empty() && dest.Count() > 0 ? StsPolicyOf(domain, thread) : std::nullopt;
  for (int i = 0; i < dest.Count() && alive_->Alive(); ++i) {
    std::string address;
    int port = 25;
    dest.GetAddress(i, address, port);
    const TTlsPolicy policy =
        auth.SmartHost.empty() ? PolicyOf(dest, i, domain, sts, thread, policies) : TTlsPolicy{};
    // Counts neither as reached nor as unreachable, since no connection was tried. The reason is
    // kept in case no later address takes the message.
    if (policy.Demand == TTlsDemand::kSkip) {
      attempt = TAttempt::kFailed;
      reason = Format("%s: %s: not tried", address.c_str(), policy.Why.c_str());
      continue;
    }
    attempt = TryAddress(message, mailFile, address, port, auth, policy, thread,
                         route ? &session : nullptr, reason);
    reached = reached || attempt == TAttempt::kDelivered || attempt == TAttempt::kFailed;
    if (attempt == TAttempt::kDelivered) break;
    if (attempt == TAttempt::kUnreachable) ++unreachable;
  }
  // A connection is enough, even when the message was not accepted on it.
  if (reached) down_.Up(where);
  if (attempt == TAttempt::kDelivered) {
    // A session comes back only when `route` isn't null, so it can be dereferenced here.
    if (session) *route = RouteKey(domain, Hosts, !auth.SmartHost.empty());
    return session;
  }
  // After a stop the message stays ready and the try is not counted.
  if (!alive_->Alive()) return nullptr;
  // Each address must have been unreachable: of two, if one is skipped for its policy, the count
  // is 1 of 2 and no mark is set.
  if (unreachable > 0 && unreachable == dest.Count() &&
      down_.MarkDown(where, reason, Clock(), pass))
    Log.Write(2, thread,
              Format("QUEUE-THREAD Destination down %s (%s): its mail waits for the next retry",
                     where.c_str(), reason.c_str()));
  Deferred(message, reason, thread);
  return nullptr;
}

// DANE is asked first, and only with an exchanger name, a resolver and the option set. If it
// demands TLS or a skip, that is final; otherwise the MTA-STS policy decides, when there is one.
TTlsPolicy TQueueThread::PolicyOf(const TDestination& dest, int index, const std::string& domain,
                                  const std::optional<TStsPolicy>& sts, unsigned thread,
                                  std::map<std::string, TTlsPolicy>& known) {
  const std::string exchanger = dest.ExchangerOf(index);
  // An address without an exchanger name gets a key in brackets, which keeps it apart from host
  // names.
  const std::string key = exchanger.empty() ? "[" + dest.Address[size_t(index)] + "]" : exchanger;
  if (auto found = known.find(key); found != known.end()) return found->second;
  TTlsPolicy policy;
  if (!exchanger.empty() && Dns && Mail.Option().Dane != 0)
    policy = DanePolicy(SecureLookupThrough(*Dns, thread), domain, exchanger);
  if (policy.Demand == TTlsDemand::kSkip) {
    Log.Write(1, thread,
              Format("QUEUE-THREAD ERROR DANE %s: %s; the exchanger is not tried",
                     exchanger.c_str(), policy.Why.c_str()));
  } else if (policy.Demand == TTlsDemand::kDane) {
    Log.Write(3, thread,
              Format("QUEUE-THREAD DANE %s: %d usable TLSA records, TLS required",
                     exchanger.c_str(), static_cast<int>(policy.Tlsa.size())));
  } else if (sts) {
    // DANE, where it applies, goes before MTA-STS.
    policy = StsPolicy(*sts, exchanger);
    if (policy.Demand == TTlsDemand::kSkip)
      Log.Write(1, thread,
                Format("QUEUE-THREAD ERROR MTA-STS %s: %s is %s", domain.c_str(), key.c_str(),
                       policy.Why.c_str()));
    else if (policy.StsTesting && (exchanger.empty() || !StsMxMatches(*sts, exchanger)))
      Log.Write(2, thread,
                Format("QUEUE-THREAD MTA-STS %s (testing): %s is not an exchanger the policy "
                       "names",
                       domain.c_str(), key.c_str()));
  }
  // A skip is remembered too, so further addresses of the exchanger are passed over without asking
  // again.
  known.emplace(key, policy);
  return policy;
}

// Joins the policy store to the resolver, the HTTPS fetch and the log of this server. Gives none
// without a resolver or with MtaSts 0.
std::optional<TStsPolicy> TQueueThread::StsPolicyOf(const std::string& domain, unsigned thread) {
  if (!Dns || Mail.Option().MtaSts == 0) return std::nullopt;
  TStsSource source;
  source.Txt = [this, thread](const std::string& name) -> std::optional<std::vector<std::string>> {
    TAuthDnsAnswer answer = TResolverDns(*Dns, thread).Ask(name, TAuthDns::TType::kTxt);
    // Only a temporary failure counts as no answer. With an empty list For finds no id either, so
    // in both cases a held policy goes on counting.
    if (answer.Status == TAuthDnsStatus::kTempFail) return std::nullopt;
    return std::move(answer.Records);
  };
  source.Fetch = [this, thread](const std::string& name, std::string& body, std::string& error) {
    // An IPv4 address when the host has one, else an IPv6 one.
    auto resolve = [this, thread](const std::string& host) -> std::optional<std::string> {
      const TLookup lookup = LookupThrough(*Dns, thread);
      std::vector<uint32_t> values;
      std::vector<std::string> names;
      if (lookup(host, kTypeA, values, names) > 0 && !values.empty())
        return TAddress::V4(values[0]).Text();
      // The IPv6 address is taken as text from `names`, while the IPv4 one above is a number in
      // `values`.
      if (lookup(host, kTypeAaaa, values, names) > 0 && !names.empty()) return names[0];
      return std::nullopt;
    };
    return FetchStsPolicy(
        name, Mail.Option().TlsCaFile, resolve, [this] { return !alive_->Alive(); }, body, error);
  };
  source.Log = [this, thread](int level, const std::string& text) {
    Log.Write(level, thread, text);
  };
  // Wall clock seconds, because the time of the fetch is kept in a file and compared again after a
  // restart.
  return sts_.For(domain, time(nullptr), source);
}

// A queue thread that doesn't start is destroyed here, and the caller gets null.
std::unique_ptr<TMailWorker> StartQueueThread(TMail& mail) {
  auto queue = std::make_unique<TQueueThread>(mail);
  if (!queue->Start()) return nullptr;
  return queue;
}

}  // namespace pelmar
