// The services above the mail layer that this program plugs into the
// engine (SMTP and POP3 listeners, queue thread, auto-receive scheduler).
//
//   MakeMailServices(): the start functions of every service built in.
#pragma once

#include "mail/mailservices.h"

namespace pelmar {

TMailServices MakeMailServices();

}  // namespace pelmar
