// Content-Transfer-Encoding: its names and the decoding of the two that
// change the bytes. Decoding never fails and never reads past its input:
// what does not belong to the encoding is passed over (base64) or kept as
// it stands (quoted-printable), as readers of real mail expect.
//
//   ParseTransferEncoding(value): the encoding a header value names (case and
//     blanks ignored; an empty value is 7bit; a name we don't know, kUnknown).
//   DecodeBase64(text): the bytes of the text's base64 characters; "=" ends a
//     group, and the bits of a group left incomplete are dropped.
//   DecodeQuotedPrintable(text): "=XX" and soft line breaks undone, blanks
//     at the end of a line dropped.
//   DecodeQEncoding(text): the "Q" form of encoded words ("_" is a blank).
//   TransferDecode(body, encoding): the decoded bytes; none for kUnknown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

enum class TTransferEncoding { kSevenBit, kEightBit, kBinary, kBase64, kQuotedPrintable, kUnknown };

TTransferEncoding ParseTransferEncoding(std::string_view value);
std::string DecodeBase64(std::string_view text);
std::string DecodeQuotedPrintable(std::string_view text);
std::string DecodeQEncoding(std::string_view text);
std::optional<std::string> TransferDecode(std::string_view body, TTransferEncoding encoding);

}  // namespace pelmar
