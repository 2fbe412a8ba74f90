// The header of a message or of a MIME part, read in place: every field with
// its exact bytes and where they lie in the text (DKIM canonicalises the raw
// bytes; IMAP sections are cut out of the text by these offsets).
//
//   ParseHeader(text, begin, end, maxFields): the header that begins at
//     `begin`: its lines up to and including the first empty line, or up to
//     `end` when there is none. Lines that are neither a field nor the
//     continuation of one stay part of the header's bytes but are no field.
//     At most `maxFields` fields are kept; `truncated` says more were there.
//   HeaderFields(message): the fields of a message's own header (at most
//     kMaxHeaderFields: ParseHeader tells whether there were more).
//   FindField(fields, name): the first field of that name (case ignored).
//   NameIs(a, b): header names compared as mail compares them (ASCII case).
//
// Line ends may be CRLF or a bare LF; both are kept as they stand.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

struct TMimeField {
  std::string name;   // as written, without the colon and blanks before it
  std::string value;  // unfolded: line breaks removed, blanks before the text trimmed
  size_t offset = 0;  // of the field's first byte
  size_t length = 0;  // its bytes from the name to the end of its last line, line end included

  std::string_view Raw(std::string_view text) const { return text.substr(offset, length); }
};

struct THeader {
  std::vector<TMimeField> fields;
  size_t offset = 0;
  size_t length = 0;  // the header's bytes with the empty line that ends it
  bool truncated = false;

  size_t BodyOffset() const { return offset + length; }
};

inline constexpr size_t kMaxHeaderFields = 2000;

THeader ParseHeader(std::string_view text, size_t begin, size_t end,
                    size_t maxFields = kMaxHeaderFields);
std::vector<TMimeField> HeaderFields(std::string_view message);
const TMimeField* FindField(const std::vector<TMimeField>& fields, std::string_view name);
bool NameIs(std::string_view a, std::string_view b);

}  // namespace pelmar
