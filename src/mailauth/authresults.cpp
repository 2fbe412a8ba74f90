// Authentication-Results fields. See authresults.h.
#include "mailauth/authresults.h"

#include <cctype>

#include "foundation/format.h"

namespace pelmar {

namespace {

// Every result opens with the ';' that closes the part before it, so the server's name is written
// without one. Two results give ";", a fold and the first, then ";", a fold and the second, then
// CR LF.
std::string ResultLines(const std::vector<std::string>& results) {
  if (results.empty()) return "; none\r\n";
  std::string out;
  for (size_t i = 0; i < results.size(); ++i) out += ";\r\n\t" + results[i];
  return out + "\r\n";
}

// A value that is no token goes in quotes (RFC 2045 tspecials, blanks).
std::string Value(std::string_view value) {
  bool token = !value.empty();
  for (unsigned char c : value)
    if (c <= ' ' || c >= 0x7f ||
        std::string_view("()<>,;:\\\"[]?=").find(c) != std::string_view::npos)
      token = false;
  // '@' and '/' may stand in a property value (an address, a domain).
  if (token) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    // Quotes and backslashes are escaped to keep the quoted text in one piece. CR and LF are
    // dropped, as they would otherwise break the header line; a value holding them is never a
    // token, so it always passes through here.
    if (c == '"' || c == '\\') out += '\\';
    if (c != '\r' && c != '\n') out += c;
  }
  return out + "\"";
}

}  // namespace

std::string AuthResultsField(std::string_view servId, const std::vector<std::string>& results) {
  return "Authentication-Results: " + std::string(servId) + ResultLines(results);
}

std::string ArcAuthResultsField(int instance, std::string_view servId,
                                const std::vector<std::string>& results) {
  return Format("ARC-Authentication-Results: i=%d; ", instance) + std::string(servId) +
         ResultLines(results);
}

std::string ResultEntry(std::string_view method, std::string_view result, std::string_view reason,
                        const std::vector<std::pair<std::string, std::string>>& properties) {
  std::string out = std::string(method) + "=" + std::string(result);
  if (!reason.empty()) out += " reason=" + Value(reason);
  // A property without a value is left out, so callers may pass every property they know of and
  // leave some empty.
  for (const auto& [name, value] : properties)
    if (!value.empty()) out += " " + name + "=" + Value(value);
  return out;
}

// Reads the first word outside comments. " (a (b) c) mx.example.com 1; spf=pass" gives
// "mx.example.com": the nested comment and the blanks are skipped, and the blank after the name
// ends it.
std::string ServIdOf(const TRawField& field) {
  std::string_view value = FieldValue(field);
  size_t i = 0;
  int depth = 0;
  std::string id;
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (depth > 0) {
      // A backslash in a comment takes the next character with it, so an escaped bracket does not
      // change the depth.
      if (c == '\\') ++i;
      else if (c == '(') ++depth;
      else if (c == ')') --depth;
      continue;
    }
    if (c == '(') {
      // A comment directly after the name ends it; one before the name is skipped.
      if (!id.empty()) break;
      ++depth;
      continue;
    }
    if (c == ';' || ((c == ' ' || c == '\t' || c == '\r' || c == '\n') && !id.empty())) break;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    id += c;
  }
  return id;
}

}  // namespace pelmar
