// Smart-host matching: see smarthost.h.
#include "queue/smarthost.h"

#include <cctype>
#include <cstdlib>

#include "foundation/data.h"

namespace pelmar {

namespace {

// Decimal prefix of the text like atoi; 0 or nothing gives the SMTP port.
int PortOf(const std::string& text) {
  // Parsing stops at the first character that is no digit, so "2525x" gives 2525; "70000" is out
  // of range and falls back to 25.
  long port = std::strtol(text.c_str(), nullptr, 10);
  return (port <= 0 || port > 65535) ? 25 : static_cast<int>(port);
}

}  // namespace

TSmartHostEntry SmartHostEntry(bool enabled, std::string_view tabFields) {
  TSmartHostEntry entry;
  entry.Enabled = enabled;
  // The order of these pointers is the column order of the record.
  std::string* columns[] = {&entry.Pattern, &entry.Server, &entry.Port, &entry.User,
                            &entry.Password};
  size_t pos = 0;
  for (std::string* column : columns) {
    size_t tab = tabFields.find('\t', pos);
    // With no further tab, npos as the length takes the rest of the text. A short record leaves
    // its later fields empty, and text after a fifth tab is dropped.
    column->assign(tabFields.substr(pos, tab == std::string_view::npos ? tab : tab - pos));
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }
  return entry;
}

std::vector<TSmartHostEntry> SmartHostEntries(const TData& list) {
  std::vector<TSmartHostEntry> entries;
  std::string text;
  bool enabled = false;
  // The list has no count here: the first index without a record ends the loop.
  for (int i = 0; list.GetRecord(i, text, enabled); ++i)
    entries.push_back(SmartHostEntry(enabled, text));
  return entries;
}

bool SmartHostMatches(std::string_view pattern, std::string_view domain) {
  // Only a star at the end is special; one elsewhere is compared as a plain character. Without a
  // star it is still a prefix match: "example.co" also matches "example.com".
  if (!pattern.empty() && pattern.back() == '*') pattern.remove_suffix(1);
  if (pattern.size() > domain.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined.
    if (std::tolower(static_cast<unsigned char>(pattern[i])) !=
        std::tolower(static_cast<unsigned char>(domain[i])))
      return false;
  }
  return true;
}

std::optional<TSmartHost> FindSmartHost(const std::vector<TSmartHostEntry>& entries,
                                        std::string_view domain) {
  for (const TSmartHostEntry& entry : entries) {
    if (!entry.Enabled || !SmartHostMatches(entry.Pattern, domain)) continue;
    // A matching entry without a server doesn't end the search; a later one may still decide.
    if (entry.Server.empty()) continue;
    TSmartHost host;
    host.Server = entry.Server;
    host.Port = PortOf(entry.Port);
    // A password without a user is ignored, and Auth stays false.
    if (!entry.User.empty()) {
      host.Auth = true;
      host.User = entry.User;
      host.Password = entry.Password;
    }
    return host;
  }
  return std::nullopt;
}

}  // namespace pelmar
