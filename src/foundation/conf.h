// Shared conventions of the settings and list files.
//
//   SplitValues(line): the values after the first '=' of a settings line:
//     words separated by blanks or TABs, or double-quoted texts; at most
//     kMaxValues values, the rest of the line is ignored.
//   IsKey(line, key): whether the line begins with the key, without regard
//     to letter case (how settings lines are matched to their keys).
//   Parse*Line(line): the entry of a list-file line, or none for a comment or
//     a line that matches no shape. A line beginning with "# " or "##" is a
//     comment; any other leading '#' marks a disabled entry.
//   Format*Line(...): the line to write for an entry, ending in LF.
//   HoldsControl(text): whether the text holds NUL or another control byte
//     but TAB (below 0x20, or 0x7F; no byte of a CP932 character is one).
//     Names and values holding one are refused where they are read: a path
//     would end early at a NUL, and a line end would split a line when
//     written back. TAB, the separator of list files, is plain text in a
//     value that holds it.
//   StoredPassword(field, clean): the password of a stored field: the
//     Base64 decoding of the text after "==" (up to a NUL), else the field
//     itself; `clean` false when it holds a control byte, a NUL inside the
//     Base64 form included (that password is handed out whole, so that a
//     rewrite keeps it).
//   ControlCharacterError(path, line): the text logged for such a line.
//   TConfProblem: a line a reader skipped or read otherwise than it is
//     written, for `pelmar check`; `Logged` is what the reader's owner logs
//     for it (empty for the lines read silently).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

constexpr int kMaxValues = 30;

std::vector<std::string> SplitValues(std::string_view line);
bool IsKey(std::string_view line, std::string_view key);
bool HoldsControl(std::string_view text);
std::string StoredPassword(std::string_view field, bool& clean);
std::string ControlCharacterError(const std::string& path, int line);

struct TConfProblem {
  std::string Path;
  int Line = 0;      // from 1; 0: the file as a whole
  std::string Text;  // what was read, in English; the line's own text quoted where it helps
  std::string Logged = {};
};
// The logged texts of `problems`, in order.
std::vector<std::string> LoggedTexts(const std::vector<TConfProblem>& problems);

// A user line: name, TAB, password (stored as "==" and its Base64 form).
// `clean`: neither the name nor the password holds a control byte.
struct TUserLine {
  bool enabled = true;
  std::string name;
  std::string password;
  bool clean = true;
  int line = 0;  // where the file holds it, when a reader tells
};
std::optional<TUserLine> ParseUserLine(std::string_view line);
// Whether a list-file line is meant as an entry: neither empty nor a comment.
bool IsEntryLine(std::string_view line);
std::string FormatUserLine(bool enabled, std::string_view name, std::string_view password);

// A name-and-value line: name, ':', value (blanks and TABs removed).
struct TNameValueLine {
  bool enabled = true;
  std::string name;
  std::string value;
};
std::optional<TNameValueLine> ParseNameValueLine(std::string_view line);
std::string FormatNameValueLine(bool enabled, std::string_view name, std::string_view value);

// A five-field line: fields separated by TAB.
struct TFiveFieldLine {
  bool enabled = true;
  std::array<std::string, 5> fields;
};
std::optional<TFiveFieldLine> ParseFiveFieldLine(std::string_view line);
std::string FormatFiveFieldLine(bool enabled, const std::array<std::string, 5>& fields);

}  // namespace pelmar
