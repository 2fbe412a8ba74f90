// The machine's own addresses.
//
//   InterfaceAddresses(): the IPv4 and IPv6 address of every interface that
//     has one, as the kernel lists them; none when they can't be read.
#pragma once

#include <vector>

#include "net/address.h"

namespace pelmar {

std::vector<TAddress> InterfaceAddresses();

}  // namespace pelmar
