// Zone files and hosts files; see zonefile.h.
#include "dns/zonefile.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "dns/dnspacket.h"
#include "foundation/asciicase.h"

namespace pelmar {

namespace {

// Turns the text of zone files and hosts files into records and host lines, and converts names and
// addresses to and from wire format. Zone text is first split into entries of tokens, then each
// entry is read as a directive or a record whose fields are encoded by type; hosts text is read
// line by line. Both parsers append a problem and go on, so one reading reports many faults and
// still delivers the entries that were good. Names pass through AbsoluteName and EncodeName, which
// hold the rules for relative names and lengths.
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;
constexpr size_t kMaxString = 255;

struct TToken {
  std::string Text;
  // Keeps a quoted "$..." at the start of a line from being taken as a directive.
  bool Quoted = false;
};

// One record or directive: its tokens, whether its line began with a
// blank (the owner is the previous one), the line it began on.
struct TEntry {
  std::vector<TToken> Tokens;
  bool Blank = false;
  int Line = 0;
  const char* Fault = nullptr;  // why it can't be read as written
};

// Splits the text into entries: a line end inside parentheses continues
// the entry, ";" comments to the end of its line, a quoted string is one
// token (its escapes decoded).
std::vector<TEntry> Entries(std::string_view text) {
  std::vector<TEntry> entries;
  TEntry entry;
  int line = 1;
  int depth = 0;
  bool lineStart = true;
  auto finish = [&] {
    // Blank lines and comment lines leave no tokens and are dropped here. An entry kept without a
    // fault therefore has at least one token, which ParseZoneText relies on.
    if (!entry.Tokens.empty() || entry.Fault != nullptr) entries.push_back(std::move(entry));
    entry = TEntry{};
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
      // Inside parentheses `lineStart` stays false, so the indentation of a continued line doesn't
      // mark the entry as blank or move its line number.
      if (depth == 0) {
        finish();
        lineStart = true;
      }
      continue;
    }
    if (lineStart) {
      entry.Line = line;
      entry.Blank = c == ' ' || c == '\t';
      lineStart = false;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == ';') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      if (depth == 0) entry.Fault = "\")\" without \"(\"";
      // Held at zero, so that a stray ")" spoils its own entry and the following lines are still
      // split normally.
      depth = std::max(depth - 1, 0);
      ++i;
    } else if (c == '"') {
      TToken token{"", true};
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\n') ++line;
        // A backslash with three digits is one byte by its decimal value: \065 becomes "A", and
        // values above 255 become 255. Before other characters the backslash is dropped, so \"
        // puts a quote into the text without ending it.
        if (text[i] != '\\' || i + 1 >= text.size()) {
          token.Text += text[i];
        } else if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
                   std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
          const int value = std::stoi(std::string(text.substr(i + 1, 3)));
          token.Text += static_cast<char>(std::min(value, 255));
          i += 3;
        } else {
          token.Text += text[++i];
        }
      }
      if (i >= text.size()) entry.Fault = "a quoted string without its closing quote";
      ++i;  // the closing quote
      entry.Tokens.push_back(std::move(token));
    } else {
      const size_t start = i;
      // A backslash stays in an unquoted token as written; EncodeName later refuses names that
      // contain one.
      while (i < text.size() && std::string_view(" \t\r\n;()\"").find(text[i]) == std::string::npos)
        ++i;
      entry.Tokens.push_back({std::string(text.substr(start, i - start)), false});
    }
  }
  // An unclosed "(" has drawn the rest of the text into this one entry, reported at the line it
  // began on. A fault found earlier in it is kept.
  if (depth > 0 && entry.Fault == nullptr) entry.Fault = "\"(\" without its \")\"";
  finish();
  return entries;
}

std::optional<uint32_t> Number(std::string_view text, uint32_t max) {
  // Ten digits can't overflow the 64-bit sum, so the comparison with `max` below is exact. Signs
  // and blanks are refused as non-digits.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
  }
  if (value > max) return std::nullopt;
  return uint32_t(value);
}

// A TTL: digits, or numbers each followed by a unit ("1h30m").
std::optional<int32_t> Ttl(std::string_view text) {
  if (std::optional<uint32_t> plain = Number(text, INT32_MAX)) return int32_t(*plain);
  int64_t total = 0;
  // -1 means that no digit has come since the last unit, which tells "h" (refused) from "0h"
  // (zero). "1h30m" adds 3600 and 1800 to 5400.
  int64_t part = -1;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      part = (part < 0 ? 0 : part) * 10 + (c - '0');
      // Checked at every digit, so that neither the next digit nor the largest unit can overflow
      // 64 bits.
      if (part > INT32_MAX) return std::nullopt;
      continue;
    }
    int64_t unit = 0;
    switch (std::tolower(static_cast<unsigned char>(c))) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      case 'w':
        unit = 604800;
        break;
      default:
        return std::nullopt;
    }
    if (part < 0) return std::nullopt;
    total += part * unit;
    if (total > INT32_MAX) return std::nullopt;
    part = -1;
  }
  if (part >= 0 || text.empty()) return std::nullopt;  // a trailing number without unit
  return int32_t(total);
}

void Put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  Put16(out, value >> 16);
  Put16(out, value & 0xFFFF);
}

bool AppendName(std::string_view text, const std::string& origin, std::vector<uint8_t>& out) {
  // A buffer of its own, because EncodeName clears its output and `out` may already hold earlier
  // fields, such as the preference of an MX. On failure `out` is unchanged.
  std::vector<uint8_t> labels;
  if (!EncodeName(text, origin, labels)) return false;
  out.insert(out.end(), labels.begin(), labels.end());
  return true;
}

uint16_t TypeOf(std::string_view text) {
  for (uint16_t type :
       {kTypeA, kTypeAaaa, kTypeCname, kTypeMx, kTypeNs, kTypePtr, kTypeSoa, kTypeSrv, kTypeTxt})
    if (SameAscii(text, TypeName(type))) return type;
  // 0 stands for a type that isn't served; ParseZoneText reports it.
  return 0;
}

// The record data of `type` from its fields; an empty text tells what is wrong.
std::string EncodeData(uint16_t type, const std::vector<TToken>& fields, const std::string& origin,
                       std::vector<uint8_t>& out) {
  // Each type checks its number of fields before it reads them. When a later field is wrong, `out`
  // may hold the earlier ones, so the caller must drop the record on a non-empty result.
  auto count = [&](size_t n) { return fields.size() == n; };
  switch (type) {
    case kTypeA:
    case kTypeAaaa: {
      std::optional<TAddress> address;
      if (count(1)) address = TAddress::Parse(fields[0].Text);
      if (!address || (type == kTypeA) != address->IsV4()) return "not an address";
      // Only the data is taken; the name and TTL given here are placeholders.
      out = AddressRecord(".", *address, 0).Data;
      return "";
    }
    case kTypeCname:
    case kTypeNs:
    case kTypePtr:
      return count(1) && AppendName(fields[0].Text, origin, out) ? "" : "not a name";
    case kTypeMx: {
      // With a wrong number of fields the 0 merely avoids reading a missing one; the next line
      // refuses the entry.
      const std::optional<uint32_t> preference = count(2) ? Number(fields[0].Text, 65535) : 0;
      if (!count(2) || !preference) return "not a preference and a name";
      Put16(out, *preference);
      return AppendName(fields[1].Text, origin, out) ? "" : "not a name";
    }
    case kTypeSrv: {
      if (!count(4)) return "not a priority, weight, port and target";
      for (int i = 0; i < 3; ++i) {
        const std::optional<uint32_t> value = Number(fields[i].Text, 65535);
        if (!value) return "not a priority, weight, port and target";
        Put16(out, *value);
      }
      return AppendName(fields[3].Text, origin, out) ? "" : "not a name";
    }
    case kTypeTxt:
      if (fields.empty()) return "no text";
      for (const TToken& field : fields) {
        if (field.Text.size() > kMaxString) return "a string longer than 255 bytes";
        // The limit above makes the length fit its single byte. The strings "ab" and "c" become 2,
        // a, b, 1, c; an empty string is a lone 0.
        out.push_back(uint8_t(field.Text.size()));
        out.insert(out.end(), field.Text.begin(), field.Text.end());
      }
      return "";
    case kTypeSoa: {
      if (!count(7) || !AppendName(fields[0].Text, origin, out) ||
          !AppendName(fields[1].Text, origin, out))
        return "not the SOA's two names and five numbers";
      // The serial is any 32-bit number; the four times may carry units.
      const std::optional<uint32_t> serial = Number(fields[2].Text, UINT32_MAX);
      if (!serial) return "not the SOA's two names and five numbers";
      Put32(out, *serial);
      for (size_t i = 3; i < 7; ++i) {
        // Refresh, retry, expire and minimum: "1h" is stored as 3600, and values above INT32_MAX
        // are refused.
        const std::optional<int32_t> value = Ttl(fields[i].Text);
        if (!value) return "not the SOA's two names and five numbers";
        Put32(out, uint32_t(*value));
      }
      return "";
    }
    default:
      return "a type not served";
  }
}

// Tests the characters only. Empty or overlong labels get through here and are caught by
// EncodeName, which ParseHostsText calls next.
bool IsHostLabelText(std::string_view name) {
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

}  // namespace

std::string AbsoluteName(std::string_view text, const std::string& origin) {
  if (text == "@") return origin;
  if (text.empty()) return "";
  if (text.back() == '.') return std::string(text);
  return std::string(text) + "." + (origin == "." ? "" : origin);
}

TZoneRecord AddressRecord(const std::string& name, const TAddress& address, int32_t ttl) {
  TZoneRecord record{name, address.IsV4() ? kTypeA : kTypeAaaa, ttl, {}};
  if (address.IsV4()) {
    const uint32_t value = address.V4Value();
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    // The bytes are copied as they lie in memory, so V4Value has to hold the address in network
    // order. AddressOf copies them back the same way.
    record.Data.assign(bytes, bytes + 4);
  } else {
    record.Data.assign(address.Bytes().begin(), address.Bytes().end());
  }
  return record;
}

TAddress AddressOf(const TZoneRecord& record) {
  // The record must be an A with 4 bytes or an AAAA with 16, as AddressRecord makes them: the
  // length isn't checked, and other types would be read as IPv4.
  if (record.Type == kTypeAaaa) return TAddress::V6(record.Data.data());
  uint32_t value = 0;
  std::memcpy(&value, record.Data.data(), 4);
  return TAddress::V4(value);
}

bool EncodeName(std::string_view text, const std::string& origin, std::vector<uint8_t>& labels) {
  const std::string name = AbsoluteName(text, origin);
  if (name.empty() || name.find('\\') != std::string::npos) return false;
  labels.clear();
  if (name != ".") {
    size_t start = 0;
    while (start < name.size()) {
      const size_t dot = name.find('.', start);
      const size_t length = dot - start;
      // Refuses the empty label in "a..b.". If an origin lacked its final dot, `dot` would be npos
      // and the length huge, so that name is refused too.
      if (length == 0 || length > kMaxLabel) return false;
      labels.push_back(uint8_t(length));
      labels.insert(labels.end(), name.begin() + long(start), name.begin() + long(dot));
      start = dot + 1;
    }
  }
  labels.push_back(0);
  // The limit counts the length bytes and the final zero, not just the letters.
  return labels.size() <= kMaxName;
}

void ParseZoneText(std::string_view text, const std::string& origin, const std::string& path,
                   std::vector<TZoneRecord>& records, std::vector<TConfProblem>& problems) {
  // $ORIGIN changes this for the entries after it and may itself be relative: "$ORIGIN lab" under
  // "example." gives "lab.example.". `owner` is stored absolute, so a new origin doesn't alter it.
  std::string current = origin;
  std::string owner;
  // A $TTL applies to the records after it, up to the next one.
  std::optional<int32_t> defaultTtl;
  auto problem = [&](const TEntry& entry, const std::string& what) {
    problems.push_back({path, entry.Line, what});
  };
  for (const TEntry& entry : Entries(text)) {
    if (entry.Fault != nullptr) {
      problem(entry, entry.Fault);
      continue;
    }
    const std::vector<TToken>& tokens = entry.Tokens;
    const std::string& first = tokens[0].Text;
    if (!entry.Blank && !tokens[0].Quoted && first.starts_with('$')) {
      std::vector<uint8_t> labels;
      if (SameAscii(first, "$ORIGIN") && tokens.size() == 2 &&
          EncodeName(tokens[1].Text, current, labels)) {
        current = AbsoluteName(tokens[1].Text, current);
      } else if (SameAscii(first, "$TTL") && tokens.size() == 2 && Ttl(tokens[1].Text)) {
        defaultTtl = Ttl(tokens[1].Text);
      } else {
        problem(entry, "directive not read: " + first);
      }
      continue;
    }
    size_t at = 0;
    if (!entry.Blank) {
      std::vector<uint8_t> labels;
      if (!EncodeName(first, current, labels)) {
        problem(entry, "not a name: " + first);
        continue;
      }
      // Set before the rest of the entry is checked, so lines that begin with a blank belong to
      // this name even when its own record is refused.
      owner = AbsoluteName(first, current);
      at = 1;
    } else if (owner.empty()) {
      problem(entry, "no owner name");
      continue;
    }
    std::optional<int32_t> ttl;
    bool other = false;
    for (; at < tokens.size(); ++at) {
      if (SameAscii(tokens[at].Text, "IN")) continue;
      if (SameAscii(tokens[at].Text, "CH") || SameAscii(tokens[at].Text, "HS")) other = true;
      else if (std::optional<int32_t> value = Ttl(tokens[at].Text); value && !ttl) ttl = value;
      else break;
    }
    if (other) {
      problem(entry, "a class other than IN");
      continue;
    }
    if (at >= tokens.size()) {
      problem(entry, "no type");
      continue;
    }
    const uint16_t type = TypeOf(tokens[at].Text);
    if (type == 0) {
      problem(entry, "a type not served: " + tokens[at].Text);
      continue;
    }
    TZoneRecord record{
        owner, type, ttl.value_or(defaultTtl.value_or(kDefaultZoneTtl)), {}, entry.Line};
    const std::vector<TToken> fields(tokens.begin() + long(at) + 1, tokens.end());
    if (const std::string wrong = EncodeData(type, fields, current, record.Data); !wrong.empty()) {
      problem(entry, TypeName(type) + " " + wrong);
      continue;
    }
    records.push_back(std::move(record));
  }
}

void ParseHostsText(std::string_view text, const std::string& path, std::vector<THostsLine>& lines,
                    std::vector<TConfProblem>& problems) {
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its line end.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (const size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    std::vector<std::string> words;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      const size_t from = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      // A carriage return counts as space, so files with CRLF line ends give the same words.
      if (i > from) words.emplace_back(line.substr(from, i - from));
    }
    if (words.empty()) continue;
    auto problem = [&](const std::string& what) { problems.push_back({path, number, what}); };
    const std::optional<TAddress> address = TAddress::Parse(words[0]);
    if (!address || words.size() < 2) {
      problem("not an address and a name");
      continue;
    }
    THostsLine entry{*address, {}};
    for (size_t i = 1; i < words.size(); ++i) {
      std::vector<uint8_t> labels;
      if (!IsHostLabelText(words[i]) || !EncodeName(words[i], ".", labels)) {
        problem("not a host name: " + words[i]);
        continue;
      }
      entry.Names.push_back(AbsoluteName(words[i], "."));
    }
    if (!entry.Names.empty()) lines.push_back(std::move(entry));
  }
}

bool ReadTextFile(const std::string& path, std::string& out) {
  // A pipe or a device would hold the reader as long as it likes.
  std::error_code ec;
  // With `ec` a missing or unreadable path gives false instead of an exception.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  // Opened at its end, so that tellg gives the size, and in binary, so that this size equals the
  // bytes read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0 || size_t(size) > kMaxZoneFileBytes) return false;
  out.assign(size_t(size), '\0');
  in.seekg(0);
  in.read(out.data(), size);
  // A file that shrank since its size was taken is refused, with `out` already changed; text added
  // since then isn't read.
  return in.gcount() == size;
}

}  // namespace pelmar
