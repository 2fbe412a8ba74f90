// Conversion between the system's byte texts (CP932) and UTF-8.
//
// Every Japanese text of the system is written in the source as UTF-8 and
// converted once, at start-up, to CP932: that is the form written to files,
// the log and the wire. `TSjisText` holds such a text; define it at namespace
// scope so that a text that can't be converted stops the program at start-up
// with a clear message instead of being lost silently.
//
//   Utf8ToCp932 / Cp932ToUtf8: convert a whole text; none when any byte
//   sequence can't be converted (nothing is dropped or replaced).
//   Cp932ToUtf8Shown: the UTF-8 of a text for a person to read (a log line
//   on a terminal): every byte that begins no CP932 character is shown as
//   "\xHH", the rest converted.
//   TSjisText(utf8): converts in its constructor; aborts on failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

std::optional<std::string> Utf8ToCp932(std::string_view utf8);
std::optional<std::string> Cp932ToUtf8(std::string_view cp932);
std::string Cp932ToUtf8Shown(std::string_view cp932);

// A fixed text of the system in its CP932 form.
class TSjisText {
 public:
  explicit TSjisText(const char* utf8);

  const std::string& str() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  operator const std::string&() const { return text_; }
  operator std::string_view() const { return text_; }

 private:
  std::string text_;
};

}  // namespace pelmar
