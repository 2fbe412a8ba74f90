// The content of a part as its reader sees it.
//
//   DecodedBody(message, part): the body's bytes with the transfer encoding
//     undone (an encoding we don't know leaves them as they are).
//   DecodedBodyText(message, part): for a text part, that content in UTF-8
//     from the part's charset (what does not convert becomes U+FFFD; an
//     undeclared or unknown charset is read as mail's undeclared text is);
//     for any other single part, the decoded bytes; for a multipart or a
//     carried message, nothing (their text is in their parts).
#pragma once

#include <string>
#include <string_view>

#include "mime/mimeparser.h"

namespace pelmar {

std::string DecodedBody(std::string_view message, const TMimePart& part);
std::string DecodedBodyText(std::string_view message, const TMimePart& part);

}  // namespace pelmar
