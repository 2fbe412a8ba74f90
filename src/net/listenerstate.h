// TListenerState: how one configured listener came out of a server start.
// The servers record one per address, port and transport they were asked
// to open, so that whoever runs them can tell whether every one listens
// (the headless program's readiness) and, if not, which and why.
#pragma once

#include <string>
#include <vector>

#include "net/transport.h"

namespace pelmar {

struct TListenerState {
  std::string Kind;     // what it serves: "SMTP", "SMTPS", "submission", "POP3", "POP3S", "DNS"
  std::string Address;  // the bind address as configured
  int Port = 0;
  TTransport Transport = TTransport::Tcp;
  int Error = 0;       // the system's error when its socket could not be made
  std::string Reason;  // why it does not listen; empty when it does

  bool Up() const { return Reason.empty(); }
};

using TListenerStates = std::vector<TListenerState>;

}  // namespace pelmar
