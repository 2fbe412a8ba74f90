// MTA-STS records and policies: see mtasts.h.
#include "queue/mtasts.h"


#include <algorithm>
#include <cctype>

#include "foundation/asciicase.h"

namespace pelmar {

namespace {

// At most a year (RFC 8461 section 3.2).
constexpr long kMaxAge = 31557600;

// Strips blanks and tabs from both ends, and a carriage return from the back only: lines are split
// at the newline, so CRLF input leaves one there. The result is a view into `text` and lasts no
// longer than that does.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

bool IsId(std::string_view id) {
  // The lambda takes unsigned char because std::isalnum is undefined for a negative char.
  return !id.empty() && id.size() <= 32 &&
         std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c); });
}

// The id of one record's fields ("v=STSv1; id=...;"), or "" when it has none.
std::string RecordId(std::string_view record) {
  std::string id;
  bool first = true;
  while (!record.empty()) {
    const size_t end = record.find(';');
    std::string_view field = Trimmed(record.substr(0, end));
    record = end == std::string_view::npos ? std::string_view() : record.substr(end + 1);
    if (field.empty()) continue;
    // The first field that isn't empty must be exactly the version: "v=STSv10; id=1" passes the
    // prefix test in StsRecordId and is refused here.
    if (first && field != "v=STSv1") return "";
    first = false;
    if (field.starts_with("id=") && id.empty()) id = field.substr(3);
  }
  return IsId(id) ? id : "";
}

std::optional<long> MaxAge(std::string_view text) {
  // Ten digits at most keep the value (up to 9999999999) within a 64-bit long before std::stol
  // reads it. The digit test also refuses signs and blanks. "31557600" is accepted, "31557601"
  // gives none.
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  const long value = std::stol(std::string(text));
  return value <= kMaxAge ? std::optional<long>(value) : std::nullopt;
}

std::optional<TStsMode> Mode(std::string_view text) {
  if (text == "enforce") return TStsMode::kEnforce;
  if (text == "testing") return TStsMode::kTesting;
  if (text == "none") return TStsMode::kNone;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> StsRecordId(const std::vector<std::string>& texts) {
  std::optional<std::string> found;
  for (const std::string& text : texts) {
    if (!text.starts_with("v=STSv1")) continue;
    if (found) return std::nullopt;  // more than one: none counts
    // A malformed record yields "" and still counts as found, so together with a valid second
    // record it gives none, not the valid one.
    found = RecordId(text);
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::optional<TStsPolicy> ParseStsPolicy(std::string_view text) {
  TStsPolicy policy;
  bool version = false, mode = false, maxAge = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = Trimmed(line.substr(colon + 1));
    // The flags make the first line of a key count: a second "mode" matches no branch, so even a
    // bad value in it does no harm. The key is not trimmed, so " mode: none" is an unknown key.
    if (key == "version" && !version) {
      if (value != "STSv1") return std::nullopt;
      version = true;
    } else if (key == "mode" && !mode) {
      const auto parsed = Mode(value);
      if (!parsed) return std::nullopt;
      policy.Mode = *parsed;
      mode = true;
    } else if (key == "max_age" && !maxAge) {
      const auto parsed = MaxAge(value);
      if (!parsed) return std::nullopt;
      policy.MaxAge = *parsed;
      maxAge = true;
    } else if (key == "mx" && !value.empty()) {
      policy.Mx.emplace_back(value);
    }
  }
  if (!version || !mode || !maxAge) return std::nullopt;
  if (policy.Mode != TStsMode::kNone && policy.Mx.empty()) return std::nullopt;
  return policy;
}

bool StsMxMatches(const TStsPolicy& policy, std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  for (std::string_view pattern : policy.Mx) {
    if (!pattern.empty() && pattern.back() == '.') pattern.remove_suffix(1);
    if (pattern.starts_with("*.")) {
      const size_t dot = host.find('.');
      // With the pattern "*.example.com", "mail.example.com" leaves "example.com" after its first
      // dot and matches; "a.mail.example.com" leaves "mail.example.com" and "example.com" leaves
      // "com", so neither does. dot > 0 refuses an empty first label.
      if (dot != std::string_view::npos && dot > 0 &&
          SameAscii(host.substr(dot + 1), pattern.substr(2)))
        return true;
    } else if (SameAscii(host, pattern)) {
      return true;
    }
  }
  return false;
}

}  // namespace pelmar
