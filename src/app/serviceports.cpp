// Listener outcomes in words, and the search for a port's holder.
#include "app/serviceports.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/format.h"
#include "net/address.h"

namespace pelmar {

namespace {

// A socket bound to the port: its inode and the account that made it.
struct TBound {
  std::string Inode;
  std::string Uid;
};

// The sockets bound to `port` in one table of /proc/net whose local
// address is `hex` (as the table writes it) or the wildcard; `any` takes
// every address. TCP counts only listening sockets (state 0A).
void BoundSockets(const std::string& table, const std::string& hex, bool any, int port,
                  TTransport transport, std::vector<TBound>& bound) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (transport == TTransport::Tcp && state != "0A") continue;
    const std::string address = local.substr(0, colon);
    const bool wildcard = address.find_first_not_of('0') == std::string::npos;
    if ((any || wildcard || address == hex) && inode != "0") bound.push_back({inode, uid});
  }
}

// The tables write an address as the hexadecimal of its 32-bit words in
// the machine's order.
std::string TableHex(const TAddress& address) {
  if (address.IsV4()) return Format("%08X", address.V4Value());
  std::string hex;
  for (size_t i = 0; i < 16; i += 4) {
    uint32_t word;
    std::memcpy(&word, address.Bytes().data() + i, 4);
    hex += Format("%08X", word);
  }
  return hex;
}

std::string ProcessName(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "a program" : name;
}

// The first process with one of the sockets open.
std::string OwnerOf(const std::vector<TBound>& bound) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  std::string found;
  while (dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fdDir = "/proc/" + pid + "/fd/";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;  // gone, or another user's
    while (dirent* fd = ::readdir(fds)) {
      char target[64];
      const ssize_t length = ::readlink((fdDir + fd->d_name).c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      const std::string link(target, static_cast<size_t>(length));
      for (const TBound& socket : bound)
        if (link == "socket:[" + socket.Inode + "]") found = pid;
      if (!found.empty()) break;
    }
    ::closedir(fds);
    if (!found.empty()) break;
  }
  ::closedir(proc);
  return found.empty() ? std::string() : ProcessName(found) + " (process " + found + ")";
}

// The processes of other accounts are hidden from us without privileges;
// the table still names the account.
std::string AccountOf(const std::vector<TBound>& bound) {
  const uid_t uid = static_cast<uid_t>(std::strtoul(bound.front().Uid.c_str(), nullptr, 10));
  const passwd* account = ::getpwuid(uid);
  return "a program of the account " +
         (account ? std::string(account->pw_name) : bound.front().Uid);
}

}  // namespace

TListenerStates DownListeners(const TListenerStates& states) {
  TListenerStates down;
  for (const TListenerState& state : states)
    if (!state.Up()) down.push_back(state);
  return down;
}

std::string PortHolder(const std::string& address, int port, TTransport transport) {
  const std::optional<TAddress> ip = ParseBindAddress(address);
  if (!ip) return {};
  const bool any = ip->IsUnspecified();
  std::vector<TBound> bound;
  const std::string table = transport == TTransport::Udp ? "/proc/net/udp" : "/proc/net/tcp";
  if (ip->IsV4()) {
    BoundSockets(table, TableHex(*ip), any, port, transport, bound);
    // An IPv6 socket on every address takes the IPv4 port too.
    BoundSockets(table + "6", "", false, port, transport, bound);
  } else {
    BoundSockets(table + "6", TableHex(*ip), any, port, transport, bound);
    // So does "::" of the IPv4 sockets.
    if (any) BoundSockets(table, "", true, port, transport, bound);
  }
  if (bound.empty()) return {};
  const std::string owner = OwnerOf(bound);
  return owner.empty() ? AccountOf(bound) : owner;
}

std::string FailureLine(const TListenerState& state) {
  std::string line =
      Format("can't listen on %s:%d (%s, %s): %s", state.Address.c_str(), state.Port,
             state.Kind.c_str(), TransportName(state.Transport), state.Reason.c_str());
  if (state.Error == EADDRINUSE) {
    const std::string holder = PortHolder(state.Address, state.Port, state.Transport);
    line += holder.empty() ? "; another program holds the port" : "; the port is held by " + holder;
  } else if (state.Error == EACCES && state.Port < 1024) {
    line += "; a port below 1024 needs root or the capability CAP_NET_BIND_SERVICE";
  }
  return line;
}

std::string ListeningText(const TListenerStates& states) {
  std::string text;
  for (const TListenerState& state : states) {
    if (!state.Up()) continue;
    if (!text.empty()) text += ", ";
    text += Format("%s %s:%d (%s)", state.Kind.c_str(), state.Address.c_str(), state.Port,
                   TransportName(state.Transport));
  }
  return text.empty() ? "nothing" : text;
}

}  // namespace pelmar
