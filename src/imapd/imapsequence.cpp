// Sequence sets: see imapsequence.h.
#include "imapd/imapsequence.h"

#include <algorithm>

namespace pelmar {

namespace {

// One number of a set, or "*" (kStar); none for anything else.
std::optional<uint32_t> SetNumber(std::string_view text) {
  if (text == "*") return TSequenceSet::kStar;
  // Ten digits are enough for the largest 32-bit number and can't overflow the 64 bits of `value`.
  // Refusing a leading 0 also keeps zero free for kStar.
  if (text.empty() || text.size() > 10 || text[0] == '0') return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<TSequenceSet> TSequenceSet::Parse(std::string_view text) {
  TSequenceSet set;
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    size_t colon = piece.find(':');
    std::optional<uint32_t> low = SetNumber(piece.substr(0, colon));
    std::optional<uint32_t> high =
        colon == std::string_view::npos ? low : SetNumber(piece.substr(colon + 1));
    if (!low || !high || set.ranges_.size() >= kMaxRanges) return std::nullopt;
    set.ranges_.emplace_back(*low, *high);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return set;
}

bool TSequenceSet::Contains(uint32_t value, uint32_t largest) const {
  for (auto [a, b] : ranges_) {
    uint32_t low = a == kStar ? largest : a;
    uint32_t high = b == kStar ? largest : b;
    // The swap comes after * is filled in: with 9:* and a largest value of 4 the range becomes 4
    // to 9, so the last message is still held.
    if (low > high) std::swap(low, high);
    if (value >= low && value <= high) return true;
  }
  return false;
}

std::vector<uint32_t> TSequenceSet::Values(uint32_t largest,
                                           const std::vector<uint32_t>& within) const {
  std::vector<uint32_t> values;
  for (auto [a, b] : ranges_) {
    uint32_t low = a == kStar ? largest : a;
    uint32_t high = b == kStar ? largest : b;
    if (low > high) std::swap(low, high);
    auto from = std::lower_bound(within.begin(), within.end(), low);
    auto to = std::upper_bound(from, within.end(), high);
    values.insert(values.end(), from, to);
  }
  // Ranges may overlap or come in any order: with 1, 2, 3 and 5 in `within`, the set 5,1:3,2
  // collects 5, 1, 2, 3, 2, which becomes 1, 2, 3, 5.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::string TSequenceSet::MissingText(uint32_t largest,
                                      const std::vector<uint32_t>& present) const {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (auto [a, b] : ranges_) {
    uint32_t low = a == kStar ? largest : a;
    uint32_t high = b == kStar ? largest : b;
    if (low > high) std::swap(low, high);
    // Cuts the range at `largest`. One wholly above it ends up with low over high and is dropped,
    // as is a bare * when `largest` is 0.
    high = std::min(high, largest);
    if (low <= high && low != 0) ranges.emplace_back(low, high);
  }
  std::sort(ranges.begin(), ranges.end());
  // Overlapping and adjoining ranges as one.
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (auto range : ranges) {
    // The 1 is added in 64 bits, as a range may end at the largest 32-bit value.
    if (!merged.empty() && static_cast<uint64_t>(range.first) <= merged.back().second + 1ull)
      merged.back().second = std::max(merged.back().second, range.second);
    else merged.push_back(range);
  }
  std::string text;
  auto add = [&](uint32_t low, uint32_t high) {
    if (!text.empty()) text += ',';
    text += std::to_string(low);
    if (high > low) text += ":" + std::to_string(high);
  };
  for (auto [low, high] : merged) {
    // Walks the gaps between the present values: for 1:9 with 2, 3 and 7 present it adds 1, then
    // 4:6, and after the loop the rest, 8:9. The 64 bits let it step past the largest 32-bit
    // value.
    uint64_t from = low;  // the first value of the range not yet passed
    for (auto at = std::lower_bound(present.begin(), present.end(), low);
         at != present.end() && *at <= high; ++at) {
      if (*at > from) add(static_cast<uint32_t>(from), *at - 1);
      from = static_cast<uint64_t>(*at) + 1;
    }
    if (from <= high) add(static_cast<uint32_t>(from), high);
  }
  return text;
}

// Each round takes the longest run of consecutive values from i on, so 1, 2, 7 gives "1:2,7". Runs
// are found only if the values are ascending without repeats; an empty list gives an empty text.
std::string SequenceText(const std::vector<uint32_t>& values) {
  std::string text;
  for (size_t i = 0; i < values.size();) {
    size_t j = i;
    while (j + 1 < values.size() && values[j + 1] == values[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(values[i]);
    if (j > i) text += ":" + std::to_string(values[j]);
    i = j + 1;
  }
  return text;
}

}  // namespace pelmar
