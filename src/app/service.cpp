// The headless program: engine start and stop, and the signal loop.
#include "app/service.h"

#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>

#include "app/engine.h"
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

}  // namespace

TService::TService(std::string dataDir, TMailServices services)
    : dataDir_(std::move(dataDir)), services_(std::move(services)), lock_(dataDir_) {}

TService::~TService() { RestartEngine(false); }

void TService::BlockSignals() {
  sigset_t set = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Ends whatever runs (the mail engine first, since its workers use the DNS
// service), and with `start` builds everything anew from the settings files
// (the DNS sockets stay open in between); without, the DNS sockets close.
void TService::RestartEngine(bool start) {
  life_.store(0);
  engine_.reset();
  tmp_.reset();
  log_.reset();
  if (!start) {
    dnsSockets_.reset();
    return;
  }
  if (!dnsSockets_) dnsSockets_ = std::make_unique<TDnsSockets>();
  life_.store(1);
  tmp_ = std::make_unique<TTmp>(&life_, dataDir_);
  log_ = std::make_unique<TLog>(&life_, nullptr);
  engine_ = std::make_unique<TEngine>(&life_, log_.get(), dataDir_, &services_, dnsSockets_.get());
  engine_->ServerInit(true);
}

// systemd (Type=notify) hears when the listeners are up, when a reload
// begins and ends, and when the stop begins; without systemd these do nothing.
int TService::Run() {
  // The lock is held across the rebuilds of SIGHUP, so no other engine
  // slips in between.
  if (!lock_.Take()) {
    std::fprintf(stderr, "Pelmar: %s\n", kSecondCopyRefused);
    return -1;
  }
  sigset_t set = ControlSignals();
  RestartEngine(true);
  sd_notify(0, "READY=1");
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (signal == SIGTERM || signal == SIGINT) break;
    if (signal == SIGHUP) {
      sd_notify(0, "RELOADING=1");
      RestartEngine(true);
      sd_notify(0, "READY=1");
    } else if (signal == SIGUSR1) {
      engine_->Mail()->QueueDisposal();
    } else if (signal == SIGUSR2) {
      engine_->Mail()->AutoMuaDisposal();
    }
  }
  sd_notify(0, "STOPPING=1");
  RestartEngine(false);
  // Messages being received when the engine stopped are gone with it.
  TTmp(&life_, dataDir_).RemoveAll();
  return 0;
}

}  // namespace pelmar
