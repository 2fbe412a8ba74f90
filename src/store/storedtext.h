// The text of a stored message as a client sees it, and back.
//
// A user's box stores a message as it crossed the SMTP stream: every line
// that begins with a dot carries a second one, and a line may end in a bare
// LF (or, the last one, in nothing). A client reading it whole (IMAP)
// gets the plain text: the doubled dots undone and every line ended by
// CR LF.
//
//   PlainText(stored): that plain text.
//   StoredText(plain): the form to store for a plain text: lines ended by
//     CR LF, a leading dot doubled; PlainText gives back the plain text with
//     its line ends made CR LF.
// Neither fails.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

std::string PlainText(std::string_view stored);
std::string StoredText(std::string_view plain);

}  // namespace pelmar
