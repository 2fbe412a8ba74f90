// The queue verbs.
#include "admin/adminqueue.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "app/instancelock.h"
#include "foundation/format.h"
#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "mail/heldmail.h"
#include "mail/mailoption.h"
#include "store/mailbox.h"

namespace pelmar {

namespace {

// The queue box of the data directory, opened without the engine: the store
// reads and changes it under its own rules. Its log channel writes nothing.
class TQueueView {
 public:
  explicit TQueueView(const std::string& dataDir)
      : options_(dataDir),
        log_(&life_, nullptr, TLog::kScreenLimit, false),
        channel_(&log_, "", TOneLog::kNone, 0),
        boxes_(&life_, &channel_) {
    std::vector<std::string> ignored;
    // The settings have to be read before the boxes are added, since both box directories come
    // from them. Errors in mail.conf are not reported by these verbs.
    ReadMailConf(options_, dataDir + "mail.conf", ignored);
    queue_ = boxes_.AddBox(TOneBox::kQueueName, "", TBoxKind::kQueue, options_.QueueDir);
    held_ = boxes_.AddBox(THeldMail::kBoxName, "", TBoxKind::kQueue, THeldMail::Dir(options_));
  }
  TOneBox& Queue() { return *queue_; }
  TOneBox& Held() { return *held_; }

 private:
  // The order of these members matters: they are constructed from top to bottom, and log_ is given
  // life_, channel_ is given log_, and boxes_ is given life_ and channel_. Destruction runs the
  // other way, so each goes before what it was given.
  TMailOption options_;
  TLifetime life_;
  TLog log_;
  TOneLog channel_;
  TBoxList boxes_;
  TOneBox* queue_;
  TOneBox* held_;
};

// Shows at most two units and cuts off the rest: 93784 seconds give "1d2h", 5400 give "1h30m", 119
// give "1m". An arrival time ahead of the clock gives "0s", not a negative age.
std::string AgeText(double seconds) {
  long s = seconds < 0 ? 0 : static_cast<long>(seconds);
  if (s >= 86400) return Format("%ldd%ldh", s / 86400, s % 86400 / 3600);
  if (s >= 3600) return Format("%ldh%ldm", s / 3600, s % 3600 / 60);
  if (s >= 60) return Format("%ldm", s / 60);
  return Format("%lds", s);
}

const char* StateText(TStatus status) {
  switch (status) {
    case TStatus::kStoring:
      return "storing";
    case TStatus::kReady:
      return "ready";
    case TStatus::kSending:
      return "sending";
    default:
      return "unknown";
  }
}

// Base names are digits, letters and dots; anything else could lead out of
// the queue directory.
bool IsEntryName(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.'))
      return false;
  return true;
}

}  // namespace

int QueueList(const TAdminContext& context, const std::vector<std::string>&) {
  TQueueView view(context.DataDir);
  // Read once, so that the ages of all entries are measured against the same moment.
  double now = static_cast<double>(std::time(nullptr));
  std::printf("%-16s %7s %5s %-8s %s\n", "ID", "AGE", "TRIES", "STATE", "FROM -> TO  LAST ERROR");
  for (TOneBox* box : {&view.Queue(), &view.Held()}) {
    std::vector<TMList> list;
    box->GetMList(list, true);
    for (const TMList& entry : list) {
      std::string error = box->LastError(entry.Base);
      std::printf("%-16s %7s %5d %-8s <%s> -> <%s>  %s\n", entry.Base.c_str(),
                  AgeText(now - entry.Df.ArriveTime).c_str(), entry.Df.Tries,
                  box == &view.Held() ? "held" : StateText(entry.Df.Status),
                  TerminalText(entry.Df.From).c_str(), TerminalText(entry.Df.To).c_str(),
                  error.empty() ? "-" : TerminalText(error).c_str());
    }
  }
  return 0;
}

// The headless program blocks the control signals in every thread and
// takes them with sigwait (which unblocks them in the waiting thread for the
// wait); the window unblocks them, so that they end it.
bool ServesControlSignals(int pid) {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  // The error code forms don't throw: a process that is gone, or whose task directory can't be
  // read, ends the loop and counts as not serving the signals.
  for (; !error && tasks != std::filesystem::directory_iterator(); tasks.increment(error)) {
    std::ifstream status(tasks->path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      // The mask follows the 7 characters of "SigBlk:" in hexadecimal, and signal n is bit n - 1.
      // Where SIGUSR1 is 10, a mask of 0x200 has it blocked.
      unsigned long long blocked = std::strtoull(line.c_str() + 7, nullptr, 16);
      // One blocking thread is enough. The thread in sigwait may show the signal unblocked at this
      // moment, so asking for it in every thread would miss a running server.
      if ((blocked >> (SIGUSR1 - 1)) & 1) return true;
    }
  }
  return false;
}

int QueueFlush(const TAdminContext& context, const std::vector<std::string>&) {
  int pid = LockHolder(context.DataDir);
  // Has to come before the kill below, which takes 0 or a negative number as a process group and
  // not as one process.
  if (pid <= 0) return Refuse("no server runs on " + context.DataDir);
  // The default action of SIGUSR1 ends a process, so the signal is sent only after the mask has
  // shown that the program takes it.
  if (!ServesControlSignals(pid))
    return Refuse("the program on " + context.DataDir + " (pid " + std::to_string(pid) +
                  ") is a desktop window; use its queue command");
  if (::kill(pid, SIGUSR1) != 0)
    return Refuse("can't signal the server (pid " + std::to_string(pid) + ")");
  // The signal only asks: the verb ends without waiting for the pass or learning its outcome.
  std::printf("asked the server (pid %d) for a queue pass\n", pid);
  return 0;
}

int QueueRemove(const TAdminContext& context, const std::vector<std::string>& operands) {
  const std::string& id = operands[0];
  if (!IsEntryName(id)) return Refuse("'" + id + "' is no queue entry name");
  TQueueView view(context.DataDir);
  TDf df;
  // The held box is looked at first, so an ID present in both boxes removes the held message and
  // leaves the queue entry.
  if (view.Held().ReadDf(id, df)) {
    if (!view.Held().DeleteMail(id)) return Refuse("can't remove '" + id + "'");
    // The result is ignored, so a missing "RL_" file doesn't turn a finished removal into a
    // failure.
    std::remove((view.Held().Dir() + "RL_" + id).c_str());
    return 0;
  }
  if (!view.Queue().ReadDf(id, df)) return Refuse("no queue entry '" + id + "'");
  if (df.Status == TStatus::kSending)
    return Refuse("'" + id + "' is being delivered; try again later");
  if (!view.Queue().DeleteMail(id)) return Refuse("can't remove '" + id + "'");
  return 0;
}

int QueueRelease(const TAdminContext& context, const std::vector<std::string>& operands) {
  const std::string& id = operands[0];
  if (!IsEntryName(id)) return Refuse("'" + id + "' is no queue entry name");
  TQueueView view(context.DataDir);
  // The mark is made before the signal is sent, so that the pass the signal asks for can already
  // find it.
  if (!THeldMail::MarkRelease(view.Held().Dir(), id))
    return Refuse("no message '" + id + "' is held");
  int pid = LockHolder(context.DataDir);
  // The release stands once it is marked, and the signal only hastens it. With no server, a
  // desktop window or a failed kill, the verb still succeeds and just prints the other text.
  if (pid > 0 && ServesControlSignals(pid) && ::kill(pid, SIGUSR1) == 0) {
    std::printf("released '%s': the server (pid %d) delivers it now\n", id.c_str(), pid);
  } else {
    std::printf("released '%s': delivered at the server's next queue pass\n", id.c_str());
  }
  return 0;
}

}  // namespace pelmar
