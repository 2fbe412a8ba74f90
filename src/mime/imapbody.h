// The texts IMAP's FETCH gives for a message's structure (RFC 3501 and
// RFC 9051, section 7.5.2 and 9): ENVELOPE, BODY and BODYSTRUCTURE, each a
// parenthesised list as it follows the item's name in the response.
//
//   ImapEnvelope(message): date, subject, the address lists and the ids of
//     the message's header, as written (encoded words stay encoded); Sender
//     and Reply-To are From's when the header has none. Given the header's
//     fields alone (ParseHeader), it needs no parse of the body.
//   ImapBodyStructure(message, extended): the structure; `extended` adds the
//     extension data of BODYSTRUCTURE (MD5, disposition, language, location
//     and a multipart's parameters), without it the text is that of BODY.
#pragma once

#include <string>

#include "mime/mimeparser.h"

namespace pelmar {

std::string ImapEnvelope(const std::vector<TMimeField>& header);
std::string ImapEnvelope(const TMimePart& message);
std::string ImapBodyStructure(const TMimePart& message, bool extended);

}  // namespace pelmar
