// What `pelmar check` tries beyond reading the files: a connection to each
// mail filter of Milters (connect and option negotiation, within the
// filter's time-out), and a question to each DNS list of DnsBlocklists and
// DnsDomainBlocklists through the system's own resolver (the test entries
// lists keep: 127.0.0.2 of an address list, "test" of a domain list). The
// resolver runs without answering anybody and logs nothing.
//
//   FilterProblems(option, dataDir): one text per filter or list that
//     failed, naming the entry and why.
#pragma once

#include <string>
#include <vector>

namespace pelmar {

struct TMailOption;

std::vector<std::string> FilterProblems(const TMailOption& option, const std::string& dataDir);

}  // namespace pelmar
