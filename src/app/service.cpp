// The headless program: engine start and stop, and the signal loop.
#include "app/service.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/engine.h"
#include "app/serviceports.h"
#include "dns/dns.h"
#include "dns/dnssockets.h"
#include "foundation/log.h"
#include "mail/mail.h"
#include "store/tmp.h"

namespace pelmar {

namespace {

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, signal);
  return set;
}

void SayError(const std::string& text) { WriteStandardError(TPriority::kError, "pelmar: " + text); }

// Where a person who started the program by hand finds what it does, and
// how to stop and reload it.
void PrintStarted(const TEngine& engine, const std::string& dataDir) {
  std::tm now{};
  const std::time_t clock = std::time(nullptr);
  localtime_r(&clock, &now);
  const long pid = static_cast<long>(::getpid());
  std::printf(
      "pelmar: running as process %ld\n"
      "  listening on    %s\n"
      "  data directory  %s\n"
      "  logs            %s, %s\n"
      "  stop: Ctrl-C or kill %ld; reload the settings: kill -HUP %ld\n",
      pid, ListeningText(engine.Listeners()).c_str(), dataDir.c_str(),
      engine.Mail()->Log().FileName(now).c_str(), engine.Dns()->Log->FileName(now).c_str(), pid,
      pid);
  std::fflush(stdout);
}

}  // namespace

// A person at a terminal may not read the Japanese line; this one says the
// same in English, and which engine runs.
void TService::SaySecondCopy() const {
  const int pid = LockHolder(dataDir_);
  const std::string holder = pid > 0 ? "process " + std::to_string(pid) : "another engine";
  std::fprintf(stderr, "pelmar: refused: %s already runs the servers on the data directory %s\n",
               holder.c_str(), dataDir_.c_str());
}

TService::TService(std::string dataDir, TMailServices services)
    : dataDir_(std::move(dataDir)), services_(std::move(services)), lock_(dataDir_) {}

TService::~TService() { StopEngine(); }

void TService::BlockSignals() {
  sigset_t set = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TService::StartEngine() {
  dnsSockets_ = std::make_unique<TDnsSockets>();
  life_.Start();
  tmp_ = std::make_unique<TTmp>(dataDir_);
  log_ = std::make_unique<TLog>(&life_, nullptr);
  log_->CopyErrors();
  engine_ = std::make_unique<TEngine>(&life_, log_.get(), dataDir_, &services_, dnsSockets_.get());
  engine_->ServerInit(true);
}

// Ends whatever runs, the engines of former settings too (the mail engine
// first, since its workers use the DNS service).
void TService::StopEngine() {
  life_.Stop();
  engine_.reset();
  tmp_.reset();
  log_.reset();
  dnsSockets_.reset();
}

// Ready means every listener of the settings listens. After a reload the
// service runs on with what it has; systemd's status and the journal say
// what is missing.
void TService::ReportReady() {
  const TListenerStates down = DownListeners(engine_->Listeners());
  std::string status;
  for (const TListenerState& state : down) {
    const std::string line = FailureLine(state);
    SayError(line);
    status += (status.empty() ? "" : "; ") + line;
  }
  if (status.empty()) status = "listening on " + ListeningText(engine_->Listeners());
  sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
}

// systemd (Type=notify) hears when the listeners are up, when a reload
// begins and ends, and when the stop begins; without systemd these do nothing.
int TService::Run() {
  // The lock is held across the rebuilds of SIGHUP, so no other engine
  // slips in between.
  if (!lock_.Take()) {
    std::fprintf(stderr, "Pelmar: %s\n", kSecondCopyRefused);
    if (::isatty(STDERR_FILENO)) SaySecondCopy();
    return -1;
  }
  sigset_t set = ControlSignals();
  StartEngine();
  const TListenerStates down = DownListeners(engine_->Listeners());
  if (!down.empty()) {
    // A start that can't open what the settings ask for fails, so that the
    // service manager and the administrator know at once.
    for (const TListenerState& state : down) SayError(FailureLine(state));
    Stop();
    return 1;
  }
  ReportReady();
  if (std::getenv("NOTIFY_SOCKET") == nullptr) PrintStarted(*engine_, dataDir_);
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (signal == SIGTERM || signal == SIGINT) break;
    if (signal == SIGHUP) {
      sd_notify(0, "RELOADING=1");
      engine_->Reload();
      ReportReady();
    } else if (signal == SIGUSR1) {
      engine_->Mail()->QueueDisposal();
    } else if (signal == SIGUSR2) {
      engine_->Mail()->AutoMuaDisposal();
    }
  }
  sd_notify(0, "STOPPING=1");
  Stop();
  return 0;
}

void TService::Stop() {
  StopEngine();
  // Messages being received when the engine stopped are gone with it.
  TTmp(dataDir_).RemoveAll();
}

}  // namespace pelmar
