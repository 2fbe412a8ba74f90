// TService: the headless program (`pelmar --service`, what the systemd
// unit starts). It runs the engine from the data directory with the log in
// files (its errors also on stderr, for the journal), and turns signals into the service controls:
//   SIGTERM, SIGINT  stop in order and return
//   SIGHUP           rebuild the engine, rereading every settings file,
//                    without a stop: open sessions finish on the settings
//                    they began with, new ones get the new settings
//   SIGUSR1          ask the queue thread for a pass
//   SIGUSR2          ask the auto-receive scheduler for a pass
//
//   BlockSignals(): blocks these signals in the calling thread and in every
//     thread started after it; call it first thing in main.
//   Run(): takes the data directory's engine lock, starts the engine,
//     serves signals until a stop, stops the engine and empties the
//     temporary directory. Returns the exit code: 0; -1 (after the refusal
//     on stderr, touching nothing) when another engine runs there; 1 when a
//     listener of the settings can't be opened at the start (one line on
//     stderr for each, saying which and why; the engine is stopped again).
//     Under systemd it reports READY=1 once every listener is up,
//     RELOADING=1 and READY=1 around a SIGHUP rebuild (with STATUS= naming
//     a listener that failed there: the service runs on without it), and
//     STOPPING=1. Started by hand (no NOTIFY_SOCKET), it prints where it
//     listens, its data directory and logs, its process id and how to stop
//     and reload it. Level-1 log lines also go to stderr (TLog::CopyErrors).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "app/instancelock.h"
#include "foundation/lifetime.h"
#include "mail/mailservices.h"

namespace pelmar {

class TDnsSockets;
class TEngine;
class TLog;
class TTmp;

class TService {
 public:
  TService(std::string dataDir, TMailServices services);
  ~TService();

  static void BlockSignals();
  int Run();

 private:
  void StartEngine();
  void StopEngine();
  void ReportReady();
  void SaySecondCopy() const;
  void Stop();

  std::string dataDir_;
  TMailServices services_;
  TInstanceLock lock_;
  TLifetime life_{false};
  // The DNS listeners' sockets, open from one rebuild to the next, so that
  // no query sent during a reload goes unanswered (the mail listeners'
  // sockets stay with the engine).
  std::unique_ptr<TDnsSockets> dnsSockets_;
  std::unique_ptr<TTmp> tmp_;
  std::unique_ptr<TLog> log_;
  std::unique_ptr<TEngine> engine_;
};

}  // namespace pelmar
