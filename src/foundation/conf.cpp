// Settings-line values and list-file lines.
#include "foundation/conf.h"

#include <strings.h>

#include <algorithm>

#include "foundation/base64.h"
#include "foundation/format.h"

namespace pelmar {

namespace {

// Splits settings lines into values and converts list-file lines to and from entries. Each list
// parser first strips the line end and applies the '#' rule, then cuts the remaining text at its
// separators; an empty optional means the line holds no entry. The formatters put the '#' of a
// disabled entry back and end the line.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view StripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Applies the '#' rule; none for a comment line.
std::optional<std::string_view> EntryText(std::string_view line, bool& enabled) {
  line = StripLineEnd(line);
  enabled = true;
  // Has to precede the single '#' test: "# bob" and "##bob" are comments, while "#bob" is the
  // disabled entry "bob".
  if (line.starts_with("# ") || line.starts_with("##")) return std::nullopt;
  if (line.starts_with('#')) {
    enabled = false;
    line.remove_prefix(1);
  }
  return line;
}

const char* Prefix(bool enabled) { return enabled ? "" : "#"; }

}  // namespace

// Values start after the first '='; a line without one gives none. For example, `k = "a b" c`
// gives "a b" and "c". An unclosed quote runs to the end of the line.
std::vector<std::string> SplitValues(std::string_view line) {
  std::vector<std::string> values;
  size_t i = line.find('=');
  if (i == std::string_view::npos) return values;
  ++i;
  bool quoted = false;
  while (i < line.size() && values.size() < static_cast<size_t>(kMaxValues)) {
    char c = line[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    if (!quoted && c == '"') {
      quoted = true;
      ++i;
      continue;
    }
    size_t end = quoted ? line.find('"', i) : line.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = line.size();
    // An empty pair of quotes adds nothing, so the values after it move up one position.
    if (end > i) values.emplace_back(line.substr(i, end - i));
    quoted = false;
    i = end + 1;
  }
  return values;
}

bool IsKey(std::string_view line, std::string_view key) {
  // Only the first key.size() characters are compared, so whatever follows the key is ignored. The
  // size test comes first because the view need not end in a NUL.
  return line.size() >= key.size() && ::strncasecmp(line.data(), key.data(), key.size()) == 0;
}

bool HoldsControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

std::string StoredPassword(std::string_view field, bool& clean) {
  // A leading "==" marks an encoded password; anything else is taken literally.
  if (!field.starts_with("==")) {
    clean = !HoldsControl(field);
    return std::string(field);
  }
  // The decoding ends at its first NUL; only padding may follow it.
  std::string bytes = Base64DecodeBytes(field.substr(2));
  const size_t nul = bytes.find('\0');
  // "==TQ==" decodes to 0x4D, 0, 0 and is accepted as one character; 0x4D, 0, 0x41 has data behind
  // the NUL and is refused.
  if (nul != std::string::npos && bytes.find_first_not_of('\0', nul) != std::string::npos) {
    // Refused, but kept whole without its padding, so that a rewrite of
    // the file (a dialog's) writes back what it read.
    clean = false;
    bytes.erase(bytes.find_last_not_of('\0') + 1);
    return bytes;
  }
  std::string password = bytes.substr(0, nul);
  clean = !HoldsControl(password);
  return password;
}

std::string ControlCharacterError(const std::string& path, int line) {
  return Format("Control Character [%s:%d]", path.c_str(), line);
}

std::vector<std::string> LoggedTexts(const std::vector<TConfProblem>& problems) {
  std::vector<std::string> texts;
  for (const TConfProblem& problem : problems)
    if (!problem.Logged.empty()) texts.push_back(problem.Logged);
  return texts;
}

std::optional<TUserLine> ParseUserLine(std::string_view line) {
  TUserLine entry;
  auto text = EntryText(line, entry.enabled);
  if (!text) return std::nullopt;
  size_t tab = text->find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  entry.name = std::string(text->substr(0, tab));
  bool cleanPassword = true;
  // Everything after the first TAB belongs to the password, further TABs included.
  entry.password = StoredPassword(text->substr(tab + 1), cleanPassword);
  entry.clean = cleanPassword && !HoldsControl(entry.name);
  return entry;
}

bool IsEntryLine(std::string_view line) {
  bool enabled = true;
  auto text = EntryText(line, enabled);
  return text && !text->empty();
}

std::string FormatUserLine(bool enabled, std::string_view name, std::string_view password) {
  std::string line = Prefix(enabled);
  line.append(name);
  line += "\t==";
  // Encoding keeps TABs and line ends in a password from breaking the line, and the "==" makes
  // StoredPassword decode it again.
  line += Base64Encode(password);
  line += '\n';
  return line;
}

std::optional<TNameValueLine> ParseNameValueLine(std::string_view line) {
  TNameValueLine entry;
  auto text = EntryText(line, entry.enabled);
  if (!text) return std::nullopt;
  size_t colon = text->find(':');
  // The first colon separates, so a value may hold more of them. Nothing at all after it means no
  // entry, whereas blanks alone give an empty value.
  if (colon == std::string_view::npos || colon + 1 >= text->size()) return std::nullopt;
  entry.name = std::string(text->substr(0, colon));
  for (char c : text->substr(colon + 1))
    if (!IsBlank(c)) entry.value += c;
  return entry;
}

std::string FormatNameValueLine(bool enabled, std::string_view name, std::string_view value) {
  std::string line = Prefix(enabled);
  line.append(name);
  line += ':';
  line.append(value);
  line += '\n';
  return line;
}

std::optional<TFiveFieldLine> ParseFiveFieldLine(std::string_view line) {
  TFiveFieldLine entry;
  auto parsed = EntryText(line, entry.enabled);
  if (!parsed) return std::nullopt;
  std::string_view rest = *parsed;
  auto& f = entry.fields;
  // Takes the field up to the next TAB; false when there is no TAB or nothing
  // follows it.
  auto take = [&rest](std::string& field) {
    size_t tab = rest.find('\t');
    if (tab == std::string_view::npos || tab + 1 >= rest.size()) return false;
    field = std::string(rest.substr(0, tab));
    rest.remove_prefix(tab + 1);
    return true;
  };
  if (!take(f[0])) return std::nullopt;
  // Two fields are a complete entry: "a\tb" gets "25" as its third field and leaves the last two
  // empty.
  if (rest.find('\t') == std::string_view::npos) {
    f[1] = std::string(rest);
    f[2] = "25";
    return entry;
  }
  if (!take(f[1]) || !take(f[2])) return std::nullopt;
  // The preceding take() guarantees a character here. A TAB means the fourth field is empty, which
  // ends the entry; that is how FormatFiveFieldLine writes three filled fields followed by two
  // empty ones.
  if (rest.front() == '\t') return entry;
  if (!take(f[3])) return std::nullopt;
  f[4] = std::string(rest);
  return entry;
}

std::string FormatFiveFieldLine(bool enabled, const std::array<std::string, 5>& fields) {
  std::string line = Prefix(enabled);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += '\t';
    line += fields[i];
  }
  line += '\n';
  return line;
}

}  // namespace pelmar
