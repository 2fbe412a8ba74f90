// The texts of IMAP's BODY[section] and BINARY[section] (RFC 3501 6.4.5,
// RFC 9051 6.4.5, RFC 3516), cut from the message by the offsets of its
// parsed tree.
//
//   ImapSection(message, root, section, out): `section` is what stands
//     between the brackets: "" (the whole message), "HEADER", "TEXT",
//     "HEADER.FIELDS (A B)", "HEADER.FIELDS.NOT (A B)", a part number "1.2",
//     or a part number followed by one of those or by "MIME". False when the
//     section is malformed or names no part of this message (HEADER and
//     TEXT of a part that carries no message among them); IMAP servers
//     answer such a section with an empty string.
//   FindPart(root, numbers): the part a part number names, or null.
//   ImapBinarySection(message, root, part, out): the part's body with its
//     transfer encoding undone (`part` a part number, or "" for the whole
//     message, which is never decoded).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mime/mimeparser.h"

namespace pelmar {

enum class TBinaryResult { kOk, kNoSuchPart, kUnknownEncoding };

bool ImapSection(std::string_view message, const TMimePart& root, std::string_view section,
                 std::string& out);
const TMimePart* FindPart(const TMimePart& root, const std::vector<size_t>& numbers);
TBinaryResult ImapBinarySection(std::string_view message, const TMimePart& root,
                                std::string_view part, std::string& out);

}  // namespace pelmar
