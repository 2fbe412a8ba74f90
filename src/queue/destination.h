// Where one queued message goes: `TDestination` holds the ordered server
// addresses of one delivery attempt, and `LookupMx` turns a domain into its
// mail exchangers' addresses in preference order.
//
//   TDestination::SetHost(host, port): a smart host or address literal: the
//     address text itself, or the AAAA and A records of the name (at most
//     100) in the order they are best tried (OrderDestinations).
//   TDestination::AddAddress(text, exchanger): one more exchanger address (at
//     most 99 this way) and the name of the exchanger it belongs to; false
//     when full.
//   TDestination::ExchangerOf(index): that name ("" for a smart host, an
//     address literal or an exchanger given as an address).
//   TDestination::GetAddress(index, address, port): false outside the list.
//   TDestination::Name(domain): what is down when none of the addresses
//     answers (TDownDestinations): the host set with its port (a smart host
//     or an address literal), else the recipient domain; lower case.
//   LookupMx(domain, mxOnly): MX, then AAAA and A of each exchanger, then
//     (unless mxOnly) of the domain itself; each address once, lowest
//     preference first, found order of the exchangers within one
//     preference, the addresses of one exchanger in the order they are best
//     tried, at most 99 in all, each with its exchanger (the domain itself
//     for its own addresses). When
//     none is found and a lookup failed (TDns::kLookupFailed), `unresolved`
//     is set: the name servers gave no answer, and a later try may find one.
//   RouteDomain(domain, hosts, mxOnly, dest): fills `dest` for a recipient
//     domain: the first smart host that decides (with its credentials), an
//     address literal such as "[192.0.2.10]" or "[IPv6:2001:db8::10]", or
//     the mail exchangers; an
//     empty `dest` means the domain resolves to nothing, or, with
//     `dest.Unresolved`, that its name servers could not be asked now.
//
// Names are resolved through a `TLookup`, so tests can answer for the
// resolver; LookupThrough() binds it to the system's own resolver.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/lifetime.h"
#include "queue/smarthost.h"

namespace pelmar {

class TDns;
class TOneLog;

// Resolves `name` for `type` (A 1, PTR 12, MX 15, AAAA 28) as TDns::Lookup
// does: `values` gets A addresses (network order) or MX preferences,
// `names` the target names or the AAAA addresses as texts; returns the
// number of results (TDns::kLookupFailed when the name servers gave no
// answer).
using TLookup = std::function<int(const std::string& name, uint16_t type,
                                  std::vector<uint32_t>& values, std::vector<std::string>& names)>;

TLookup LookupThrough(TDns& dns, unsigned threadId);

class TDestination {
 public:
  static constexpr int kMaxAddress = 100;
  static constexpr int kMaxExchangerAddress = 99;

  // `log` may be null.
  TDestination(TOneLog* log, TLookup lookup) : Log(log), Lookup(std::move(lookup)) {}

  void SetHost(const std::string& host, int port);
  bool AddAddress(const std::string& text, const std::string& exchanger = "");
  bool GetAddress(int index, std::string& address, int& port) const;
  std::string ExchangerOf(int index) const;
  void Clear();
  int Count() const { return static_cast<int>(Address.size()); }
  std::string Name(const std::string& domain) const;

  TOneLog* Log;
  TLookup Lookup;
  std::string Host;
  int Port = 0;
  std::vector<std::string> Address;
  std::vector<std::string> Exchanger;  // beside Address
  bool Unresolved = false;             // empty because no name server answered
};

// One address found for a domain, at the preference of its exchanger.
struct TMxCandidate {
  std::string Address;
  int Preference = 0;
  std::string Exchanger;  // empty for an exchanger given as an address
};

// Lowest preference first (0 to 9998, later ones dropped), found order
// within a preference, each text once, at most `limit` addresses.
std::vector<TMxCandidate> OrderMxCandidates(const std::vector<TMxCandidate>& candidates,
                                            size_t limit = TDestination::kMaxExchangerAddress);

// `alive` may be null (tests); a cleared flag ends the ordering early.
std::vector<TMxCandidate> LookupMx(const TLookup& lookup, TOneLog* log, const std::string& domain,
                                   bool mxOnly, const TLifetime* alive = nullptr,
                                   bool* unresolved = nullptr);

// SMTP AUTH to use for a route: only a smart host that gave an address has it.
struct TRouteAuth {
  bool Auth = false;
  std::string User;
  std::string Password;
  // The smart host's name when one decided the route: its certificate must
  // carry that name. Empty for exchangers (TLS there is opportunistic).
  std::string SmartHost;
};

TRouteAuth RouteDomain(const std::string& domain, const std::vector<TSmartHostEntry>& hosts,
                       bool mxOnly, TDestination& dest, const TLifetime* alive = nullptr);

// Which queued messages may follow each other over one connection: those
// that the same smart host takes (server, port and credentials alike), else
// those of the same domain (case-blind). `smartHost`: whether the smart
// host's route holds (RouteDomain gave it an address); without, a domain is
// keyed as its own even when a smart host names it.
std::string RouteKey(const std::string& domain, const std::vector<TSmartHostEntry>& hosts,
                     bool smartHost = true);

}  // namespace pelmar
