// Reading the lines of the DATA stream: the end of the data and the
// doubling of lone dots that another receiver could take for it.
#include "smtpd/dataline.h"

namespace pelmar {

TLineEnd SplitLineEnd(std::string_view raw, std::string_view& text) {
  text = raw;
  if (text.empty() || text.back() != '\n') return TLineEnd::kNone;
  text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') {
    text.remove_suffix(1);
    return TLineEnd::kCrLf;
  }
  return TLineEnd::kLf;
}

TDataLine ReadDataLine(std::string_view raw, bool previousCrLf) {
  TDataLine line;
  std::string_view text;
  line.LineEnd = SplitLineEnd(raw, text);
  line.Received = text.size();
  if (text == "." && line.LineEnd == TLineEnd::kCrLf && previousCrLf) {
    line.End = true;
    return line;
  }
  // Every piece between bare CRs that is a lone "." gets a second dot.
  line.Text.reserve(text.size() + 1);
  size_t start = 0;
  while (true) {
    size_t cr = text.find('\r', start);
    std::string_view piece = text.substr(start, cr == std::string_view::npos ? cr : cr - start);
    if (piece == ".") {
      line.Text += '.';
      line.Guarded = true;
    }
    line.Text += piece;
    if (cr == std::string_view::npos) break;
    line.Text += '\r';
    start = cr + 1;
  }
  return line;
}

}  // namespace pelmar
