// libFuzzer target for what the SMTP server makes of a received line: the
// command parsing (kind, arguments, address) and the DATA line reader. The
// input is one raw line with its line end, the first byte choosing whether
// the line before it ended with CR LF.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "smtpd/dataline.h"
#include "smtpd/smtpcommand.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// A stored data line must not hold a lone "." another receiver could take
// for the end of the data: not as the line, not between bare CRs.
bool HasLoneDot(std::string_view text) {
  size_t start = 0;
  while (true) {
    size_t cr = text.find('\r', start);
    std::string_view piece = text.substr(start, cr == std::string_view::npos ? cr : cr - start);
    if (piece == ".") return true;
    if (cr == std::string_view::npos) return false;
    start = cr + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool previousCrLf = (data[0] & 1) != 0;
  // An exact-size copy, so any read past the end is caught.
  const std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);

  pelmar::TDataLine line = pelmar::ReadDataLine(raw, previousCrLf);
  std::string_view text;
  pelmar::TLineEnd end = pelmar::SplitLineEnd(raw, text);
  Check(line.LineEnd == end && line.Received == text.size());
  if (line.End) {
    Check(text == "." && end == pelmar::TLineEnd::kCrLf && previousCrLf && line.Text.empty());
  } else {
    Check(!HasLoneDot(line.Text));
    Check(line.Text.size() >= text.size() && line.Text.size() <= text.size() * 2);
  }

  std::string first, second;
  pelmar::SplitArgs(text, first, second);
  std::string address = pelmar::ParseAddress(text);
  Check(address.size() <= text.size());
  return 0;
}
