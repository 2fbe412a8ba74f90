// Address lists of From, To, Cc and the like (RFC 5322 with its obsolete
// forms: routes, comments as names, groups), read as IMAP's ENVELOPE
// presents them. The parts stay as written (encoded words undecoded).
//
//   ParseAddressList(value): the mailboxes in order; a group is a kGroupStart
//     item (its name in `mailbox`), its members, and a kGroupEnd item.
//     Anything that is no address is passed over; at most kMaxAddresses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

enum class TAddressKind { kMailbox, kGroupStart, kGroupEnd };

struct TMailAddress {
  TAddressKind kind = TAddressKind::kMailbox;
  std::string name;     // display name (or a comment after the address); empty when none
  std::string route;    // "@a,@b" of an obsolete source route
  std::string mailbox;  // local part, or the name of a group
  std::string host;
  bool hasName = false;
  bool hasHost = false;
};

inline constexpr size_t kMaxAddresses = 1000;

std::vector<TMailAddress> ParseAddressList(std::string_view value);

}  // namespace pelmar
