// Header fields with their raw bytes. See headerfields.h.
#include "mailauth/headerfields.h"

#include <cctype>

namespace pelmar {

namespace {

// The end of the line starting at `at` (after its LF), or text.size().
size_t LineEnd(std::string_view text, size_t at) {
  // The LF alone ends a line, so CRLF and bare LF input are split alike, with a CR left inside the
  // line.
  const size_t lf = text.find('\n', at);
  return lf == std::string_view::npos ? text.size() : lf + 1;
}

bool EmptyLine(std::string_view line) { return line == "\r\n" || line == "\n"; }

}  // namespace

THeaderSplit SplitHeader(std::string_view text) {
  THeaderSplit out;
  size_t at = 0;
  // Each turn takes one line, which is never empty because `at` lies before the end of the text;
  // this is what makes line[0] valid below.
  while (at < text.size()) {
    const size_t end = LineEnd(text, at);
    const std::string_view line = text.substr(at, end - at);
    if (EmptyLine(line)) {
      out.BodyOffset = end;
      out.Complete = true;
      return out;
    }
    // A line of blanks alone also lands here and does not end the header. With no field before it,
    // a line that begins with a blank becomes a field of its own.
    if ((line[0] == ' ' || line[0] == '\t') && !out.Fields.empty()) {
      TRawField& last = out.Fields.back();
      // Widens the view from the field's first byte to the end of this line. Name and Raw point
      // into `text`, so the caller must keep that buffer alive as long as the fields.
      last.Raw = text.substr(last.Offset, end - last.Offset);
    } else {
      TRawField field;
      field.Offset = at;
      field.Raw = line;
      const size_t colon = line.find(':');
      std::string_view name =
          colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      field.Name = name;
      out.Fields.push_back(field);
    }
    at = end;
  }
  out.BodyOffset = text.size();
  return out;
}

std::string_view FieldValue(const TRawField& field) {
  const size_t colon = field.Raw.find(':');
  return colon == std::string_view::npos ? std::string_view() : field.Raw.substr(colon + 1);
}

// Only CR and LF go; the blanks that began a continuation line stay, so "a\r\n b" reads "a b".
std::string UnfoldedValue(const TRawField& field) {
  std::string out;
  for (char c : FieldValue(field))
    if (c != '\r' && c != '\n') out += c;
  const size_t first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of(" \t");
  return out.substr(first, last - first + 1);
}

std::string AddressDomain(std::string_view value) {
  // Comments and quoted names could hold '@' or '<' themselves.
  std::string plain;
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Drops the escaped character together with its backslash, so that an escaped quote or
    // parenthesis does not end the part it stands in.
    if (c == '\\' && (quoted || depth > 0)) {
      ++i;
      continue;
    }
    if (quoted) {
      quoted = c != '"';
      continue;
    }
    if (depth > 0) {
      // Comments nest, so only the parenthesis that brings the depth back to 0 ends the outer one.
      depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '(') depth = 1;
    else plain += c;
  }
  std::string_view text = plain;
  const size_t open = text.find('<');
  if (open != std::string_view::npos) {
    const size_t close = text.find('>', open);
    // Without a closing '>' the rest of the text is taken.
    text = text.substr(open + 1, close == std::string_view::npos ? close : close - open - 1);
  } else {
    const size_t comma = text.find(',');
    if (comma != std::string_view::npos) text = text.substr(0, comma);
  }
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string domain;
  for (char c : text.substr(at + 1))
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
      domain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return domain;
}

}  // namespace pelmar
