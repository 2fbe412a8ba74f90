// The start functions of the services built into the program.
#include "app/services.h"

#include "acme/acmeservice.h"
#include "automua/automuathread.h"
#include "imapd/imapserver.h"
#include "pop3d/pop3server.h"
#include "queue/queuethread.h"
#include "smtpd/smtpserver.h"

namespace pelmar {

TMailServices MakeMailServices() {
  TMailServices services;
  services.StartSmtp = StartSmtpServer;
  services.StartPop3 = StartPop3Server;
  services.StartImap = StartImapServer;
  services.StartAutoMua = StartAutoMua;
  services.StartQueue = StartQueueThread;
  services.StartAcme = StartAcme;
  return services;
}

}  // namespace pelmar
