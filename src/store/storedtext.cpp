// Stored and plain message texts: see storedtext.h.
#include "store/storedtext.h"

namespace pelmar {

namespace {

// Calls `line` with each line of `text` without its line end.
template <class TLine>
void EachLine(std::string_view text, TLine line) {
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view one = text.substr(0, lf);
    if (one.ends_with('\r')) one.remove_suffix(1);
    line(one);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
}

}  // namespace

std::string PlainText(std::string_view stored) {
  std::string plain;
  plain.reserve(stored.size() + stored.size() / 32);
  EachLine(stored, [&](std::string_view line) {
    if (line.starts_with('.')) line.remove_prefix(1);
    plain.append(line).append("\r\n");
  });
  return plain;
}

std::string StoredText(std::string_view plain) {
  std::string stored;
  stored.reserve(plain.size() + plain.size() / 32);
  EachLine(plain, [&](std::string_view line) {
    if (line.starts_with('.')) stored += '.';
    stored.append(line).append("\r\n");
  });
  return stored;
}

}  // namespace pelmar
