// The order in which the addresses of one host are tried.
//
//   OrderDestinations(addresses, sourceOf): the default destination address
//     selection of RFC 6724 (section 6, with its default policy table):
//     destinations without a route last, then matching scope, matching
//     label, higher precedence, smaller scope and the longest prefix shared
//     with the source, else the order given. The families then take turns
//     from the first address on (RFC 8305, section 4), so that a family
//     whose connections fail costs one try before the other is tried.
//   SystemSource(destination): the source address the kernel would use to
//     reach `destination` (a datagram socket connected, nothing sent); none
//     without a route.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "net/address.h"

namespace pelmar {

using TSourceOf = std::function<std::optional<TAddress>(const TAddress& destination)>;

std::optional<TAddress> SystemSource(const TAddress& destination);

std::vector<TAddress> OrderDestinations(std::vector<TAddress> addresses,
                                        const TSourceOf& sourceOf = SystemSource);

}  // namespace pelmar
