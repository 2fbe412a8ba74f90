// The manual page pelmar.conf(5): the format of mail.conf and dns.conf and
// every key of their tables, with its type, default and meaning. Written at
// build time by pelmar-installfiles, so the page lists exactly the keys the
// readers accept.
//
//   ConfManual(version): the page as roff text (UTF-8).
#pragma once

#include <string>

namespace pelmar {

std::string ConfManual(const std::string& version);

}  // namespace pelmar
