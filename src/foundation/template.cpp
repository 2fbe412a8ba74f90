// Template expansion.
#include "foundation/template.h"

namespace pelmar {

namespace {

// An unknown character gives an empty view, so the caller appends nothing and both characters drop
// out. The views returned point into the caller's values.
std::string_view Placeholder(char c, const TTemplateValues& v) {
  switch (c) {
    case 'a':
      return v.Addr;
    case 'd':
      return v.Date;
    case 'h':
      return v.Host;
    case 'i':
      return v.Id;
    case 'p':
      return v.Product;
    case 's':
      return v.Server;
    case 't':
      return v.To;
    case 'v':
      return v.Version;
    case 'w':
      return v.With;
    case '$':
      return "$";
    default:
      return {};
  }
}

}  // namespace

std::string ExpandTemplate(std::string_view text, const TTemplateValues& values) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') {
      out += text[i];
      continue;
    }
    // Steps over the '$' to its letter. The check must come before text[i] is read: for "a$" the
    // index reaches 2, the size, and the result is "a".
    if (++i == text.size()) break;
    out += Placeholder(text[i], values);
  }
  return out;
}

}  // namespace pelmar
