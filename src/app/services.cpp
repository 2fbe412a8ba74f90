// The start functions of the services built into the program.
#include "app/services.h"

#include "queue/queuethread.h"

namespace pelmar {

TMailServices MakeMailServices() {
  TMailServices services;
  services.StartQueue = StartQueueThread;
  return services;
}

}  // namespace pelmar
