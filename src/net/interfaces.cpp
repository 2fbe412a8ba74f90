// The machine's own addresses: see interfaces.h.
#include "net/interfaces.h"

#include <ifaddrs.h>
#include <netinet/in.h>

namespace pelmar {

// Walks the getifaddrs list, keeps entries that convert to a valid TAddress, and frees the list;
// an interface with several addresses contributes each of them.
std::vector<TAddress> InterfaceAddresses() {
  std::vector<TAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    TAddress address = TAddress::FromSockaddr(i->ifa_addr);
    if (address.Valid()) out.push_back(address);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace pelmar
