// Smart hosts: the relay server that takes all mail for the recipient
// domains matching an entry of hosts.conf, optionally with SMTP AUTH.
//
//   SmartHostMatches(pattern, domain): the pattern (one trailing "*"
//     removed) is a prefix of the domain, ignoring case; "*" matches all.
//   FindSmartHost(entries, domain): the first enabled matching entry that
//     names a server; none when no entry decides (the domain then goes to
//     its own mail exchangers).
//   SmartHostEntry(enabled, tabFields): one entry from a hosts.conf record
//     (its five columns joined by TAB, as the list hands them out).
//   SmartHostEntries(list): every record of the engine's hosts.conf list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

class TData;

struct TSmartHostEntry {
  bool Enabled = false;
  std::string Pattern;   // target domain pattern
  std::string Server;    // relay host name or address text
  std::string Port;      // decimal; empty, 0 or not a number means 25
  std::string User;      // empty: no authentication
  std::string Password;  // kept as typed, never Base64
};

struct TSmartHost {
  std::string Server;
  int Port = 25;
  bool Auth = false;
  std::string User;
  std::string Password;
};

TSmartHostEntry SmartHostEntry(bool enabled, std::string_view tabFields);
std::vector<TSmartHostEntry> SmartHostEntries(const TData& list);
bool SmartHostMatches(std::string_view pattern, std::string_view domain);
std::optional<TSmartHost> FindSmartHost(const std::vector<TSmartHostEntry>& entries,
                                        std::string_view domain);

}  // namespace pelmar
