// The header fields of a message as the authentication checks need them:
// each field's raw bytes (name, colon, value, folding and the line end)
// and where it begins, in the order they stand.
//
//   SplitHeader(text): the fields of the header at the start of `text`, up
//     to the empty line that ends it; `BodyOffset` is where the body starts
//     (text.size() when no empty line came, `Complete` false then). A line
//     that begins with a blank or TAB continues the field before it; a first
//     line without a colon is a field with an empty name.
//   FieldName(field) / FieldValue(field): the name before the colon, and the
//     value after it as written (folding and line end included).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

struct TRawField {
  std::string_view Name;
  std::string_view Raw;
  size_t Offset = 0;
};

struct THeaderSplit {
  std::vector<TRawField> Fields;
  size_t BodyOffset = 0;
  bool Complete = false;
};

THeaderSplit SplitHeader(std::string_view text);
std::string_view FieldValue(const TRawField& field);
// The value unfolded, its line ends dropped and blanks at both ends trimmed.
std::string UnfoldedValue(const TRawField& field);
// The domain of the (first) address in an address field's value ("Name
// <a@b.example>", "a@b.example (comment)"), in small letters; empty when
// there is none.
std::string AddressDomain(std::string_view value);

}  // namespace pelmar
