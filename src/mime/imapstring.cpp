// IMAP string forms.
#include "mime/imapstring.h"

namespace pelmar {

void AppendImapString(std::string& out, std::string_view text) {
  bool quotable = true;
  size_t nuls = 0;
  for (char c : text) {
    // char may be signed, so the byte is tested as unsigned; otherwise 0x80 and up would be
    // negative and pass as quotable.
    auto b = static_cast<unsigned char>(c);
    if (b == 0) ++nuls;
    if (b >= 0x80 || c == '\r' || c == '\n') quotable = false;
  }
  if (quotable) {
    out += '"';
    for (char c : text) {
      if (c == '\0') continue;
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
    return;
  }
  out += '{';
  // The count must equal the bytes written below, so NULs come off it: 6 bytes with one NUL among
  // them announce {5}.
  out += std::to_string(text.size() - nuls);
  out += "}\r\n";
  for (char c : text) {
    if (c != '\0') out += c;
  }
}

void AppendImapNString(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    AppendImapString(out, *text);
  } else {
    out += "NIL";
  }
}

}  // namespace pelmar
