// The start functions of the services built into the program.
#include "app/services.h"

#include "queue/queuethread.h"
#include "smtpd/smtpserver.h"

namespace pelmar {

TMailServices MakeMailServices() {
  TMailServices services;
  services.StartSmtp = StartSmtpServer;
  services.StartQueue = StartQueueThread;
  return services;
}

}  // namespace pelmar
