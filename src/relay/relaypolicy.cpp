// The relay decision over the host lists, logins and POP-before-SMTP.
#include "relay/relaypolicy.h"

#include "relay/lastlogin.h"

namespace pelmar {

// Decides whether a session may relay by trying the host lists, then its login, then the recorded
// POP3 logins, and names the first ground that holds.
TRelayPolicy::TRelayPolicy(const std::vector<std::string>& allowHosts,
                           const std::vector<std::string>& denyHosts, bool denyFirst,
                           TLastLogin* popBeforeSmtp)
    : denyFirst_(denyFirst), popBeforeSmtp_(popBeforeSmtp) {
  allow_.SetTokens(allowHosts);
  deny_.SetTokens(denyHosts);
}

bool TRelayPolicy::TrustsHost(const TAddress& peer) const {
  // An address in both lists is refused with `denyFirst_` and trusted without it.
  if (denyFirst_ && deny_.AclMatch(peer)) return false;
  return allow_.AclMatch(peer);
}

TRelayGrant TRelayPolicy::Grant(const TRelaySession& session) const {
  if (!session.Submission && TrustsHost(session.Peer)) return TRelayGrant::kTrustedHost;
  if (session.LoggedIn) return TRelayGrant::kLogin;
  // LoginCheck reads a file, so it comes last, when nothing cheaper has decided.
  if (session.Submission || popBeforeSmtp_ == nullptr ||
      !popBeforeSmtp_->LoginCheck(session.PeerText))
    return TRelayGrant::kRefused;
  return TRelayGrant::kPopBeforeSmtp;
}

}  // namespace pelmar
