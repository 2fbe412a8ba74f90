// The start functions of the services built into the program.
#include "app/services.h"

namespace pelmar {

TMailServices MakeMailServices() {
  TMailServices services;
  return services;
}

}  // namespace pelmar
