// The machine's own IPv4 addresses.
//
//   InterfaceAddresses(): the address of every interface that has one, in
//     network order, as the kernel lists them; none when they can't be read.
#pragma once

#include <cstdint>
#include <vector>

namespace pelmar {

std::vector<uint32_t> InterfaceAddresses();

}  // namespace pelmar
