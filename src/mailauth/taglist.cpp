// Tag lists and strict base64. See taglist.h.
#include "mailauth/taglist.h"

#include <openssl/evp.h>

#include <cctype>

namespace pelmar {

namespace {

bool Fws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && Fws(text.front())) text.remove_prefix(1);
  while (!text.empty() && Fws(text.back())) text.remove_suffix(1);
  return text;
}

// A letter, then letters, digits or '_'; an empty name is refused.
bool TagName(std::string_view name) {
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

}  // namespace

// An empty or blank text gives true with no tags. After false, `out` may still hold the tags read
// before the bad one.
bool ParseTagList(std::string_view text, TTagList& out) {
  out.clear();
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = Trim(text.substr(at, end - at));
    // For the last part this goes past text.size() and ends the loop. The test of `end` below must
    // therefore come before substr(at), which throws for a start past the end.
    at = end + 1;
    if (part.empty()) {
      // Only the last one may be empty (a ";" that ends the list).
      if (end < text.size() && !Trim(text.substr(at)).empty()) return false;
      continue;
    }
    // Only the first '=' separates, so base64 padding stays in the value: "b=ab==" gives "ab==".
    const size_t equals = part.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string name(Trim(part.substr(0, equals)));
    if (!TagName(name) || TagValue(out, name) != nullptr) return false;
    out.emplace_back(name, std::string(Trim(part.substr(equals + 1))));
  }
  return true;
}

// The pointer leads into `tags` and is valid only while that list lives unchanged.
const std::string* TagValue(const TTagList& tags, std::string_view name) {
  for (const auto& [tag, value] : tags)
    if (tag == name) return &value;
  return nullptr;
}

std::string WithoutBlanks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (!Fws(c)) out += c;
  return out;
}

// `out` is meaningful only when the result is true; empty input decodes to an empty string.
bool DecodeBase64(std::string_view text, std::string& out) {
  const std::string clean = WithoutBlanks(text);
  out.clear();
  if (clean.size() % 4 != 0) return false;
  if (clean.empty()) return true;
  size_t padding = 0;
  while (padding < 2 && clean[clean.size() - 1 - padding] == '=') ++padding;
  // A '=' before the counted padding is an error, as in "a=bc" or "a===".
  if (clean.find('=') < clean.size() - padding) return false;
  out.resize(clean.size() / 4 * 3);
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes: "ab==" gives n = 3, and taking off 2 leaves the
  // one real byte.
  out.resize(static_cast<size_t>(n) - padding);
  return true;
}

}  // namespace pelmar
