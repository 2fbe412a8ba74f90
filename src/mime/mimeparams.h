// Values with parameters: Content-Type ("text/plain; charset=utf-8") and
// Content-Disposition ("attachment; filename=a.pdf"), with the parameter
// forms of RFC 2231 (continuations "name*0", "name*1" and charset-encoded
// values "name*=utf-8'ja'%E3%81%82") joined into one parameter each.
//
//   ParseParamValue(value): the leading value (a "type/subtype" or a
//     disposition) and the parameters in the order they first appear; of a
//     parameter given twice the first counts. An unquoted value runs to the
//     next ";", so the blanks and specials of sloppy mailers stay in it.
//   ParamText(param): the parameter's value as UTF-8 text: an RFC 2231 value
//     converted from its charset, encoded words in a quoted value (which
//     many mailers write) decoded, raw 8-bit text read as mail's undeclared
//     text is.
//   FindParam(params, name): the parameter of that name (case ignored).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

struct TMimeParam {
  std::string name;       // as written, without the "*" marks of RFC 2231
  std::string value;      // the bytes: continuations joined, "%XX" undone
  bool extended = false;  // RFC 2231 charset form: `value` is in `charset`
  std::string charset;
  std::string language;
};

struct TParamValue {
  std::string value;
  std::vector<TMimeParam> params;
};

inline constexpr size_t kMaxParams = 100;

TParamValue ParseParamValue(std::string_view value);
std::string ParamText(const TMimeParam& param);
const TMimeParam* FindParam(const std::vector<TMimeParam>& params, std::string_view name);

}  // namespace pelmar
