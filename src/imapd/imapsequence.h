// Sequence sets of IMAP ("1:4,7,9:*"): message numbers or UIDs.
//
//   TSequenceSet::Parse(text): the ranges of the set, or none when it is no
//     sequence set (an empty piece, a zero, a number out of range). "*" is
//     kept as such and stands for the largest value at the time of use.
//   Contains(value, largest): whether the set holds the value, "*" being
//     `largest`. A range may be given high to low ("9:4" is "4:9").
//   Values(largest, within): every value of the set that is also in the
//     ascending list `within` (the numbers or UIDs that exist), ascending.
//   MissingText(largest, present): the values of the set up to `largest`
//     that are not in the ascending list `present`, as set text (the
//     UIDs a client knows of that are gone), without listing them one by
//     one.
//   SequenceText(values): the shortest set text of ascending values
//     ("3:5,9").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmar {

class TSequenceSet {
 public:
  static constexpr uint32_t kStar = 0;
  // Ranges one set may name.
  static constexpr size_t kMaxRanges = 1000;

  static std::optional<TSequenceSet> Parse(std::string_view text);
  bool Contains(uint32_t value, uint32_t largest) const;
  std::vector<uint32_t> Values(uint32_t largest, const std::vector<uint32_t>& within) const;
  std::string MissingText(uint32_t largest, const std::vector<uint32_t>& present) const;

 private:
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;
};

std::string SequenceText(const std::vector<uint32_t>& values);

}  // namespace pelmar
