// Decoded bodies of parts.
#include "mime/bodytext.h"

#include "mime/charset.h"

namespace pelmar {

// Cuts a part's body out of the message by its offsets, undoes the transfer encoding and turns
// text into UTF-8; the part must come from a parse of this same message.
std::string DecodedBody(std::string_view message, const TMimePart& part) {
  std::string_view body = message.substr(part.bodyOffset, part.bodyLength);
  auto decoded = TransferDecode(body, part.encoding);
  return decoded ? std::move(*decoded) : std::string(body);
}

std::string DecodedBodyText(std::string_view message, const TMimePart& part) {
  if (part.IsMultipart() || part.IsMessage()) return std::string();
  std::string bytes = DecodedBody(message, part);
  // Charset conversion would corrupt binary content.
  if (!part.IsText()) return bytes;
  const TMimeParam* charset = part.Param("charset");
  return ToUtf8Lossy(bytes, charset ? std::string_view(charset->value) : std::string_view());
}

}  // namespace pelmar
