// `TMailAuthCheck`: mail authentication of received mail in the SMTP
// server. At MAIL it checks the SPF of the sender's domain (or, for the
// null sender, of the HELO name) and of the HELO name; at the end of the
// data it verifies the message's DKIM signatures, evaluates the DMARC
// policy of its From domain with them, removes every
// Authentication-Results field that claims this server's name (the
// authserv-id, ServerName) and adds its own with the results, and logs
// them in one line. Mail from AllowHosts or after a login is not checked
// and gets no field. With SpfReject a sender whose SPF fails is refused at
// MAIL ("550 5.7.23", with the domain's explanation when it gives one).
// Mail failing a DMARC policy gets the action DmarcReject or
// DmarcQuarantine names for what the policy asks: refused at the end of
// the data ("550 5.7.1" with the reason), marked with "X-Spam-Flag: YES",
// or delivered as it is.
//
//   AddMailAuthChecks(mail, session, data): the check of one session, in
//     both lists, when MailAuth is on and the engine has a resolver.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "smtpd/datachecks.h"
#include "smtpd/sessionchecks.h"

namespace pelmar {

class TMail;

void AddMailAuthChecks(TMail& mail, TSessionChecks& session, TDataChecks& data);

}  // namespace pelmar
