// `TRelayPolicy`: who may relay, that is send mail through this server to
// recipients outside the local domains (mail for local recipients is never
// asked about).
//
//   TrustsHost(peer): the host lists decide: with `denyFirst` (Order
//     DenyAllow) an address of DenyHosts is refused whatever AllowHosts
//     says; otherwise AllowHosts alone. The hosts it trusts are also the
//     office's own (their local senders' mail is signed, their logins are
//     never blocked, the DNS server resolves for them).
//   Grant(session): on the submission port only a login opens relaying;
//     elsewhere a trusted host, then a login, then a POP3 login of the
//     last PopBeforeSmtp minutes from the same address. Says which one
//     opened it, since each is logged in its own words.
// Built once at engine start and only read afterwards.
#pragma once

#include <string>
#include <vector>

#include "net/address.h"
#include "net/hostlist.h"

namespace pelmar {

class TLastLogin;

enum class TRelayGrant { kRefused, kTrustedHost, kLogin, kPopBeforeSmtp };

// What the relay decision knows of a session.
struct TRelaySession {
  TAddress Peer;
  std::string PeerText;  // the address as POP-before-SMTP records it
  bool Submission = false;
  bool LoggedIn = false;
};

class TRelayPolicy {
 public:
  // `popBeforeSmtp` (not owned) is null while PopBeforeSmtp is off.
  TRelayPolicy(const std::vector<std::string>& allowHosts,
               const std::vector<std::string>& denyHosts, bool denyFirst,
               TLastLogin* popBeforeSmtp = nullptr);

  bool TrustsHost(const TAddress& peer) const;
  TRelayGrant Grant(const TRelaySession& session) const;

 private:
  TAcl allow_;
  TAcl deny_;
  bool denyFirst_;
  TLastLogin* popBeforeSmtp_;
};

}  // namespace pelmar
