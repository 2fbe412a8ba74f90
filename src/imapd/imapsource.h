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
//   HeaderHolds(name, m): a field of that name whose decoded value holds
//     the needle (SEARCH's header keys). Envelope(): the FETCH ENVELOPE text.
//   Text(): the whole text. Structure(): its MIME tree.
//   Missing(): the message file could not be read (another session or
//     POP3 removed it meanwhile); every piece is then empty.
//
// With a header cache (of the selected folder) the header comes from it
// when it is there and goes into it when it was read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "imapd/headercache.h"
#include "mime/mimeparser.h"

namespace pelmar {

class TOneBox;
struct TFolderMessage;

class TMessageSource {
 public:
  TMessageSource(const TOneBox& box, const TFolderMessage& message, THeaderCache* cache = nullptr);

  std::string_view Header();
  const TMimePart& HeaderPart();
  bool HeaderHolds(std::string_view name, const TTextMatcher& m);
  std::string_view Envelope();
  std::string_view Text();
  const TMimePart& Structure();
  bool Missing() const { return missing_; }

 private:
  // The header from the cache, or read alone (before the text) and kept.
  bool LoadHeader();

  // The message file's name, made when it is first read.
  const std::string& Path();

  const TOneBox& box_;
  std::string path_;
  const TFolderMessage& message_;
  THeaderCache* cache_;
  bool missing_ = false;
  std::shared_ptr<const TCachedHeader> header_;
  std::optional<std::string> text_;
  std::optional<TMimePart> structure_;
};

}  // namespace pelmar
