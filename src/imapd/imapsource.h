// `TMessageSource`: the text of one message as FETCH and SEARCH need it,
// read no further than they ask: the header alone (ENVELOPE, the header's
// own sections, the header keys of SEARCH), the whole plain text (BODY[],
// TEXT), or that with its MIME structure (BODYSTRUCTURE, parts). Each
// piece is read once, at its first use.
//
// The text is the one IMAP serves: the stored form's doubled dots undone,
// every line ended by CR LF (store/storedtext.h), so that the offsets of
// the parsed tree are those of the octets the client gets.
//
//   Header(): the header with the empty line that ends it (all of the
//     message when it has none).
//   HeaderPart(): the header as a part of its own (fields and length, no
//     body), which the message's own header sections are cut from.
//   Text(): the whole text. Structure(): its MIME tree.
//   Missing(): the message file could not be read (another session or
//     POP3 removed it meanwhile); every piece is then empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mime/mimeparser.h"

namespace pelmar {

class TOneBox;
struct TFolderMessage;

class TMessageSource {
 public:
  TMessageSource(const TOneBox& box, const TFolderMessage& message);

  std::string_view Header();
  const TMimePart& HeaderPart();
  std::string_view Text();
  const TMimePart& Structure();
  bool Missing() const { return missing_; }

 private:
  std::string path_;
  bool missing_ = false;
  std::optional<std::string> header_;  // read alone, before the text
  std::optional<std::string> text_;
  std::optional<TMimePart> headerPart_;
  std::optional<TMimePart> structure_;
};

}  // namespace pelmar
