// DKIM canonicalisation. See dkimcanon.h.
#include "mailauth/dkimcanon.h"

#include <cctype>

namespace pelmar {

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Runs of blanks made one blank, blanks at the end dropped; at the start
// too, unless `keepLeading` (a body line keeps its indent as one blank).
std::string Squeeze(std::string_view text, bool keepLeading) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  for (char c : text) {
    if (Blank(c)) {
      blank = true;
      continue;
    }
    // A run of blanks is written only when another character follows, which is how blanks at the
    // end disappear. "  a  b " becomes "a b", or " a b" with `keepLeading`.
    if (blank && (keepLeading || !out.empty())) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

// In relaxed form "Subject : Hello", folded with a TAB before "World", becomes "subject:Hello
// World" and CR LF. Only the line breaks are taken out by hand; Squeeze then folds the blanks that
// are left.
std::string CanonHeader(std::string_view field, TCanon canon) {
  if (canon == TCanon::kSimple) return std::string(field);
  const size_t colon = field.find(':');
  std::string_view name = field.substr(0, colon);
  while (!name.empty() && Blank(name.back())) name.remove_suffix(1);
  std::string out;
  for (char c : name) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out += ':';
  if (colon == std::string_view::npos) return out + "\r\n";
  std::string value;
  for (char c : field.substr(colon + 1))
    if (c != '\r' && c != '\n') value += c;
  return out + Squeeze(value, false) + "\r\n";
}

void TBodyCanon::Emit(std::string_view text) {
  if (limit_ >= 0) {
    // With a limit of 10 and 8 bytes already counted, a text of 5 sends 2 bytes on and raises the
    // count to 13; after that `room` is negative and nothing more goes out.
    const int64_t room = limit_ - length_;
    if (room > 0) sink_(text.substr(0, static_cast<size_t>(std::min<int64_t>(room, text.size()))));
  } else {
    sink_(text);
  }
  length_ += static_cast<int64_t>(text.size());
}

void TBodyCanon::Line(std::string_view line) {
  std::string relaxed;
  if (canon_ == TCanon::kRelaxed) {
    // A line of nothing but blanks becomes empty here and so counts among the empty lines below.
    relaxed = Squeeze(line, true);
    line = relaxed;
  }
  if (line.empty()) {
    ++emptyLines_;
    return;
  }
  // Text has followed, so the empty lines held back belong to the body and are sent before it.
  for (; emptyLines_ > 0; --emptyLines_) Emit("\r\n");
  Emit(line);
  Emit("\r\n");
}

void TBodyCanon::Feed(std::string_view piece) {
  for (char c : piece) {
    // A CR is held until the next byte, possibly in the next piece, shows whether it ends a line.
    // Only CR LF does; a lone CR or LF stays in the line as text.
    if (carriage_) {
      carriage_ = false;
      if (c == '\n') {
        Line(line_);
        line_.clear();
        continue;
      }
      line_ += '\r';
    }
    if (c == '\r') carriage_ = true;
    else line_ += c;
  }
}

// Call once after the last Feed. Empty lines still held back are dropped by not being sent, so a
// "simple" body of empty lines only has length 0 and becomes a single CR LF.
void TBodyCanon::Finish() {
  if (carriage_) line_ += '\r';
  carriage_ = false;
  if (!line_.empty()) Line(line_);
  line_.clear();
  if (canon_ == TCanon::kSimple && length_ == 0) Emit("\r\n");
}

}  // namespace pelmar
