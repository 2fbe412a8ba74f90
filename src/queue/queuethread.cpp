// Queue processing: see queuethread.h.
#include "queue/queuethread.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "dns/dns.h"
#include "foundation/format.h"
#include "foundation/jobgroup.h"
#include "foundation/log.h"
#include "mail/mail.h"
#include "mail/returnmail.h"
#include "queue/destination.h"
#include "queue/duelist.h"
#include "queue/smtpclient.h"

namespace pelmar {

namespace {

constexpr uint16_t kTypePtr = 12;
const char* const kFatalHead = "    --- The following addresses had parmanent fatal errors ---";
const char* const kTranscriptHead = "    --- Transcript of session follws ---";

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

TQueueThread::TQueueThread(TMail& mail, TQueueClock clock)
    : TPassLoop(mail),
      Mail(mail),
      Dns(mail.Dns()),
      Queue(mail.GetQueue()),
      Log(mail.Log()),
      Owner(mail.Registry()),
      Clock(clock ? std::move(clock) : TQueueClock(SystemClock)),
      Hosts(SmartHostEntries(mail.Hosts())) {}

TQueueThread::~TQueueThread() { JoinLoop(); }

void TQueueThread::QueueCheck() {
  const bool request = TakeRequest();
  if (!request && Mail.Option().QueueAlways == 0) return;
  Pass(request);
}

void TQueueThread::QueueCron() {
  if (Mail.Option().QueueAlways == 0) return;
  Pass(true);
}

void TQueueThread::Pass(bool all) {
  if (!Queue) return;
  // Every ready entry, however many: a capped listing would offer the same
  // oldest ones to every pass and never reach the rest.
  std::vector<TMList> list;
  Queue->GetMList(list, false, std::numeric_limits<int>::max());
  const TMailOption& option = Mail.Option();
  const double now = Clock();
  std::vector<const TMList*> due;
  for (const TMList& message : list)
    if (all || IsDue(message.Df.TryTime, now, option.QueueAge, false)) due.push_back(&message);
  auto nextAttempt = [&](const TMList* m) {
    return NextAttempt(m->Df.TryTime, m->Df.ArriveTime, option.QueueAge);
  };
  std::stable_sort(due.begin(), due.end(), [&](const TMList* a, const TMList* b) {
    return nextAttempt(a) < nextAttempt(b);
  });

  TDueList pool;
  for (const TMList* message : due) {
    const size_t at = message->Df.To.rfind('@');
    pool.Add(message, at == std::string::npos ? std::string()
                                              : RouteKey(message->Df.To.substr(at + 1), Hosts));
  }

  // Multiple + 1 delivery threads take the due messages in that order,
  // each the next one as soon as it is done with the last (and those of the
  // same route its connection can carry on the way).
  auto deliver = [&] {
    for (const TMList* message; alive_->load() && (message = pool.Next());)
      Deliver(*message, &pool);
  };
  TJobGroup slots;
  const size_t count = std::min(due.size(), static_cast<size_t>(option.Multiple) + 1);
  for (size_t i = 0; i < count; ++i) slots.Run(deliver);
  // The pass ends with its last delivery: no message is taken twice.
  slots.Wait();
}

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

int TQueueThread::TryAddress(const TMList& message, const std::string& mailFile,
                             const std::string& address, int port, const TRouteAuth& auth,
                             unsigned thread, std::shared_ptr<TSmtpReuse>* session,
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
  auto result = std::make_shared<TClientResult>();
  auto client = std::make_unique<TSmtpClient>(alive_, Mail, option.SmtpClientTimeOut, result, Owner,
                                              thread, Log, remoteName);
  if (!auth.SmartHost.empty()) {
    client->VerifyAs(auth.SmartHost);
  } else if (TlsFailedBefore(address)) {
    Log.Write(
        2, thread,
        Format("QUEUE-THREAD %s without TLS: its TLS handshake failed before", address.c_str()));
    client->WithoutTls();
  } else {
    client->OnTlsFailed([this, address] { TlsFailed(address); });
  }
  client->OnDelivered(DeliveredAction(message.Base, thread));
  // Taken before the start: from then on the client's thread may end and
  // delete the client at any moment.
  std::shared_ptr<std::atomic<int>> finishing = client->FinishingFlag();
  std::shared_ptr<TSmtpReuse> reuse;
  if (session) {
    reuse = std::make_shared<TSmtpReuse>(finishing);
    client->ReuseWith(reuse);
  }
  // Being delivered before the client starts: no other attempt may take it.
  Queue->SetSending(message.Base);
  if (!client->Start(address, port, mailFile, message.Df, auth.Password, auth.User, auth.Auth)) {
    Queue->SetReady(message.Base);
    reason = address + ": no connection could be started";
    return 0;
  }
  client.release();  // the worker thread owns it now
  int outcome = AwaitClient(*result, *finishing);
  if (outcome != 1) {
    Queue->SetReady(message.Base);
    reason = address + ": " + result->Reason();
  }
  if (outcome == 1 && reuse) *session = Kept(std::move(reuse), message.Base, thread);
  return outcome;
}

// Taken by the receiver (or returned): gone from the queue for good, also
// while the servers stop, so that a crash from then on can't send it again.
std::function<void()> TQueueThread::DeliveredAction(const std::string& base, unsigned thread) {
  return [this, base, thread] {
    if (!Queue->RemoveDelivered(base))
      Log.Write(1, thread,
                Format("QUEUE-THREAD ERROR Delivered entry not removed (%s)", base.c_str()));
  };
}

std::shared_ptr<TSmtpReuse> TQueueThread::Kept(std::shared_ptr<TSmtpReuse> reuse,
                                               const std::string& base, unsigned thread) {
  if (!reuse->LeftToQueue()) return nullptr;  // the client removed it
  if (reuse->Offered()) return reuse;
  DeliveredAction(base, thread)();
  return nullptr;
}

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

void TQueueThread::Deliver(const TMList& first, TDueList* pool) {
  const unsigned thread = CurrentThreadNumber();
  std::shared_ptr<TSmtpReuse> session;  // a connection on offer after a delivery
  std::string route;
  int carried = 0;
  const TMList* previous = nullptr;  // the last message delivered
  TJobGroup removals;                // ends before the delivery does
  for (const TMList* message = &first; message;) {
    bool sent = session && SendOver(*session, *message, previous->Base, removals, thread);
    if (sent) {
      session = Kept(std::move(session), message->Base, thread);
      ++carried;
    } else {
      // Not carried (or nothing to carry it): as without reuse, on
      // connections of its own.
      session = DeliverFresh(*message, pool ? &route : nullptr, thread);
      carried = 1;
    }
    previous = message;
    message = nullptr;
    if (session && carried < kReuseLimit && alive_->load()) message = pool->NextFor(route);
    if (session && !message) {
      session->Release();
      DeliveredAction(previous->Base, thread)();
      session.reset();
    }
  }
}

void TQueueThread::DeliverOne(const TMList& message) { Deliver(message, nullptr); }

bool TQueueThread::TlsFailedBefore(const std::string& address) {
  std::lock_guard<std::mutex> guard(tlsFailedLock_);
  return tlsFailed_.count(address) != 0;
}

void TQueueThread::TlsFailed(const std::string& address) {
  std::lock_guard<std::mutex> guard(tlsFailedLock_);
  if (tlsFailed_.size() >= kMaxTlsFailed) tlsFailed_.clear();
  tlsFailed_.insert(address);
}

int TQueueThread::AwaitClient(TClientResult& result, std::atomic<int>& finishing) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> stopped;
  while (!result.WaitFor(kPollMs)) {
    if (alive_->load()) continue;
    if (!stopped) stopped = Clock::now();
    if (Clock::now() - *stopped >= std::chrono::milliseconds(kStopGraceMs)) finishing.store(0);
  }
  return result.Value();
}

std::shared_ptr<TSmtpReuse> TQueueThread::DeliverFresh(const TMList& message, std::string* route,
                                                       unsigned thread) {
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
  if (at == std::string::npos || at + 1 == df.To.size()) {
    Log.Write(1, thread, Format("QUEUE-THREAD ERROR Domain not found (%s)", df.To.c_str()));
    Queue->SetLastError(message.Base, "no domain in the recipient");
    return nullptr;
  }
  const std::string domain = df.To.substr(at + 1);

  TDestination dest(&Log, ResolverLookup(Dns, thread));
  TRouteAuth auth = RouteDomain(domain, Hosts, option.MxOnly != 0, dest, alive_);
  if (dest.Count() == 0 && !dest.Unresolved) {
    if (!alive_->load()) return nullptr;
    ReturnAndRemove(message,
                    {kFatalHead, Format("<%s>", df.To.c_str()), "", kTranscriptHead,
                     Format("550 <%s>... Host unknown(Name server: %s: host not found)",
                            df.To.c_str(), domain.c_str()),
                     ""},
                    thread, Format("Host unknown (%s)", domain.c_str()));
    return nullptr;
  }

  // No name server answered: tried again like a server that answered 4xx.
  std::string reason = "no address to try";
  if (dest.Unresolved) {
    Log.Write(1, thread,
              Format("QUEUE-THREAD ERROR Name server not answering (%s)", domain.c_str()));
    reason = Format("Name server not answering (%s)", domain.c_str());
  }
  int result = 0;
  std::shared_ptr<TSmtpReuse> session;
  for (int i = 0; i < dest.Count() && alive_->load(); ++i) {
    std::string address;
    int port = 25;
    dest.GetAddress(i, address, port);
    result = TryAddress(message, mailFile, address, port, auth, thread, route ? &session : nullptr,
                        reason);
    if (result == 1) break;
  }
  if (result == 1) {
    if (session) *route = RouteKey(domain, Hosts, !auth.SmartHost.empty());
    return session;
  }
  if (!alive_->load()) return nullptr;
  if (IsExpired(df.ArriveTime, Clock(), option.QueueTimeout)) {
    ReturnAndRemove(message,
                    {kFatalHead, Format("<%s>", df.To.c_str()),
                     Format(" (expanded from: %s)", df.From.c_str()), "", kTranscriptHead,
                     Format("%s... Deferred: Connection refused by %s", df.To.c_str(),
                            option.ServerName.c_str()),
                     Format("Message could not be delivered for %d minutes", option.QueueTimeout),
                     "Message will be deleted from queue", ""},
                    thread, reason);
    return nullptr;
  }
  Queue->SetLastError(message.Base, reason);
  Queue->CountTry(thread, message.Base);
  return nullptr;
}

std::unique_ptr<TMailWorker> StartQueueThread(TMail& mail) {
  auto queue = std::make_unique<TQueueThread>(mail);
  if (!queue->Start()) return nullptr;
  return queue;
}

}  // namespace pelmar
