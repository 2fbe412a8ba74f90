// `TMilterAddress`: one mail filter as the settings name it.
//
// A value is "inet:HOST:PORT" (HOST an IPv4 address, "[IPv6]" or
// "localhost") or "unix:PATH", optionally followed by ",timeout=SECONDS"
// (how long each answer of the filter may take, and its connect) and
// ",fail=tempfail" or ",fail=accept" (what a filter that is down, slow or
// speaks nonsense means for the message: try again later, or go on
// without it). ParseMilterAddress gives none for a value of any other form,
// with the reason in `error`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

enum class TMilterFailure { kTempfail, kAccept };

struct TMilterAddress {
  // Most seconds one answer of a filter may take.
  static constexpr int kMaxTimeout = 3600;

  std::string Name;  // the address part as written: "inet:127.0.0.1:11332"
  bool Unix = false;
  std::string Host;  // an address text; empty for a unix socket
  int Port = 0;
  std::string Path;  // unix socket
  int Timeout = 0;   // seconds; 0: the default of the settings
  TMilterFailure Failure = TMilterFailure::kTempfail;
};

std::optional<TMilterAddress> ParseMilterAddress(std::string_view value, std::string& error);

}  // namespace pelmar
