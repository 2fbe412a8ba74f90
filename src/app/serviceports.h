// What the headless program says about its listeners: whether every one
// the settings ask for listens, the line that tells an administrator why
// one does not, and the list of those that do.
//
//   DownListeners(states): those that do not listen, in their order.
//   FailureLine(state): "can't listen on ADDRESS:PORT (KIND, TCP): REASON",
//     with the program that holds the port when the system lets us see it,
//     or what a port below 1024 needs when the right to bind was missing.
//   PortHolder(address, port, transport): "NAME (process PID)" of a process that
//     has a socket bound to the port (listening, for TCP) on that address
//     or on every address, from /proc/net and /proc/*/fd; "a program of the
//     account NAME" when the process is hidden from us (another account's);
//     empty when the system shows no such socket (a sandbox).
//   ListeningText(states): "SMTP 127.0.0.1:25 (TCP), DNS ..." of those that
//     listen, or "nothing".
#pragma once

#include <string>

#include "net/listenerstate.h"

namespace pelmar {

TListenerStates DownListeners(const TListenerStates& states);
std::string FailureLine(const TListenerState& state);
std::string PortHolder(const std::string& address, int port, TTransport transport);
std::string ListeningText(const TListenerStates& states);

}  // namespace pelmar
