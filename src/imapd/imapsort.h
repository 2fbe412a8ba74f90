// SORT (RFC 5256, with DISPLAYFROM and DISPLAYTO of RFC 5957): the order of
// the messages a search found, by the keys a client gives.
//
//   ParseSortKeys(parser, keys): "(REVERSE DATE SUBJECT)"; false (the
//     parser's error set) for an unknown key or an empty list.
//   TSortEntry::Of(keys, seq, message, source): the values the keys
//     compare, read from the message's header as far as they need.
//   SortEntries(keys, entries): sorts them; messages the keys can't tell
//     apart stay in the order of their sequence numbers.
//   BaseSubject(subject): the subject without "Re:", "Fwd:", "[list]"
//     leaders, "(fwd)" trailers and "[fwd: ...]" wrappers, decoded, in
//     one case, for comparing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/folderstate.h"

namespace pelmar {

class TImapParser;
class TMessageSource;

enum class TSortKind {
  kArrival,
  kCc,
  kDate,
  kFrom,
  kSize,
  kSubject,
  kTo,
  kDisplayFrom,
  kDisplayTo
};

struct TSortKey {
  TSortKind Kind = TSortKind::kArrival;
  bool Reverse = false;
};

struct TSortEntry {
  uint32_t Seq = 0;
  uint32_t Uid = 0;
  uint64_t ModSeq = 0;
  int64_t Arrival = 0;
  int64_t Date = 0;
  uint64_t Size = 0;
  // Indexed by TSortKind, for the keys of text.
  std::vector<std::string> Texts;

  static TSortEntry Of(const std::vector<TSortKey>& keys, uint32_t seq,
                       const TFolderMessage& message, TMessageSource& source);
};

bool ParseSortKeys(TImapParser& parser, std::vector<TSortKey>& keys);
void SortEntries(const std::vector<TSortKey>& keys, std::vector<TSortEntry>& entries);
std::string BaseSubject(std::string_view subject);

}  // namespace pelmar
