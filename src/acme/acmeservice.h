// The ACME client of the running servers: one thread that keeps the
// certificate of AcmeNames valid.
//
//   StartAcme(mail): the running client, or none when its thread can't
//     start. It gets a certificate at once when it has none (or none that
//     covers AcmeNames), and renews it at the CA's suggested time (renewal
//     information) or when a third of its lifetime is left. A new
//     certificate is written to the data directory and served by every TLS
//     listener from the next handshake on (TMail::ReloadServerTls); sessions
//     already running go on with the one they have. A failure is logged and
//     kept for the window, the certificate in use stays, and the client
//     tries again after AcmeRetry seconds, doubling the wait after each
//     further failure up to a day. While it fails, a certificate with less
//     than 14 days left is warned about in the log every day.
//   RequestPass(): checks the certificate now instead of at the next time.
//   Destruction ends the thread: a request under way is cut off.
#pragma once

#include <memory>

#include "mail/mailservices.h"

namespace pelmar {

std::unique_ptr<TMailWorker> StartAcme(TMail& mail);

}  // namespace pelmar
