// Reading and writing of settings lines, the parts without an options type.
#include "foundation/settingstable.h"

#include <strings.h>

#include <cctype>
#include <filesystem>

#include "foundation/file.h"
#include "foundation/format.h"

namespace pelmar::settings {

int FindKey(std::string_view line, const std::vector<TLineKey>& keys) {
  int found = -1;
  size_t foundLength = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Compared shortens the name used for matching; 0 would give an empty name, so it stands for
    // the full length.
    const std::string_view name =
        keys[i].Name.substr(0, keys[i].Compared == 0 ? keys[i].Name.size() : keys[i].Compared);
    // Only a strictly longer name replaces a match, so of two equally long ones the earlier row
    // wins.
    if (IsKey(line, name) && (found < 0 || name.size() > foundLength)) {
      found = static_cast<int>(i);
      foundLength = name.size();
    }
  }
  return found;
}

int ParseNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // The comparison reads the sign and steps past it in one go, for '+' as well as '-'.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping after each digit keeps the next multiplication far from overflow, however many
    // digits follow. The cap is one above INT_MAX so that "-2147483648" still comes out exactly,
    // while "99999999999" ends as 2147483647.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Stricter than ParseNumber, so that the caller can report text it read only in part: "12abc"
// gives 12 there but is no number here. Blanks before the digits are refused too.
bool IsNumber(std::string_view text) {
  if (text.starts_with('+') || text.starts_with('-')) text.remove_prefix(1);
  // INT_MAX has ten digits. A longer text is refused even if its value is small, such as
  // "00000000001"; a ten-digit one above INT_MAX passes here and is saturated by ParseNumber.
  return !text.empty() && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Joined(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& v : values) {
    if (!text.empty()) text += ' ';
    text += v;
  }
  return text;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string WithSlash(std::string dir) {
  // An empty name stays empty; with a slash it would become the root directory.
  if (!dir.empty() && !dir.ends_with('/')) dir += '/';
  return dir;
}

std::string BoundsText(int min, int max) {
  // INT_MIN and INT_MAX stand for a missing bound: 1 and INT_MAX give "1 or more".
  if (min != INT_MIN && max != INT_MAX)
    return "from " + std::to_string(min) + " to " + std::to_string(max);
  if (min != INT_MIN) return std::to_string(min) + " or more";
  if (max != INT_MAX) return "at most " + std::to_string(max);
  return "any number";
}

std::string TypeText(TSettingType type, int min, int max, size_t maxValues) {
  switch (type) {
    case TSettingType::Path:
      return "folder";
    case TSettingType::Text:
    case TSettingType::OptionalText:
      return "text";
    case TSettingType::Template:
      return "template";
    case TSettingType::File:
      return "file";
    case TSettingType::List:
      return maxValues == 0 ? "list" : "list of up to " + std::to_string(maxValues) + " values";
    case TSettingType::HostList:
      return "host list";
    case TSettingType::Number:
      return min == INT_MIN && max == INT_MAX ? "number" : "number " + BoundsText(min, max);
    case TSettingType::Flag:
      return "flag, 0 or 1";
    // Only a placeholder: Docs replaces it with the names of the row's choices.
    case TSettingType::Choice:
      return "choice";
  }
  return {};
}

std::string OutOfBoundsText(TSettingType type, int min, int max, TBoundRule rule) {
  // A host list also uses TBoundRule::Ignored, but for values that are no host, so it must get no
  // sentence about numbers.
  if (type != TSettingType::Number && type != TSettingType::Flag) return {};
  if (min == INT_MIN && max == INT_MAX) return {};
  switch (rule) {
    case TBoundRule::Kept:
      return "A value out of bounds is taken as it is; pelmar check reports it.";
    case TBoundRule::Ignored:
      return "A value out of bounds leaves the setting as it was.";
    case TBoundRule::Clamped:
      return "A value out of bounds is taken as the nearest bound.";
  }
  return {};
}

void TLineProblems::Add(const std::string& what, bool logged) {
  // text_ is a view that need not end in a null byte, so it is copied to a string before "%s"
  // reads it. An empty last field means that nothing is to be logged.
  problems_.push_back(
      {path_, line_, std::string(text_) + ": " + what,
       logged ? Format("Syntax Error [%s:%s]", path_.c_str(), std::string(text_).c_str())
              : std::string()});
}

namespace {

// The key as the line writes it: the text before '=', without trailing blanks.
std::string_view WrittenKey(std::string_view line) {
  std::string_view key = line.substr(0, line.find('='));
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  return key;
}

}  // namespace

bool ReadLines(
    const std::string& path, int capacity, const std::vector<TLineKey>& keys,
    const std::function<void(int, const std::vector<std::string>&, TLineProblems&)>& apply,
    std::vector<TConfProblem>& problems) {
  std::error_code error;
  // The error_code form reports a failed lookup as false instead of throwing. A directory is
  // refused here as well as a missing file.
  if (!std::filesystem::is_regular_file(path, error)) return false;
  TFile file(path, TFile::kSmallBuffer, TFile::kRead);
  if (!file.Ok()) return false;
  std::string line;
  while (file.ReadLine(line, capacity)) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Tested after the line end is gone, so a line of only "\r\n" counts as empty. '#' must be the
    // very first character; after a blank it starts no comment.
    if (line.empty() || line.front() == '#') continue;
    const int number = file.LineNumber();
    // Checked before the key is looked up, so a line with control characters never changes a
    // setting.
    if (HoldsControl(line)) {
      problems.push_back({path, number, "holds a control character; the line is skipped",
                          ControlCharacterError(path, number)});
      continue;
    }
    // Keeps a view into `line`, which the next ReadLine overwrites, so it must not outlive this
    // pass of the loop.
    TLineProblems lineProblems(path, number, line, problems);
    const int index = FindKey(line, keys);
    if (index < 0) {
      lineProblems.Add("no such key; the line is skipped", true);
      continue;
    }
    const std::string_view name = keys[static_cast<size_t>(index)].Name;
    const std::string_view written = WrittenKey(line);
    // FindKey accepts a longer key that begins with the name, or a part of it if Compared is set.
    // With the name "port", "ports=5" is reported as read as "port" and still applied. The length
    // test is needed because IsKey alone would let "ports" pass.
    if (written.size() != name.size() || !IsKey(written, name))
      lineProblems.Add("read as " + std::string(name));
    apply(index, SplitValues(line), lineProblems);
  }
  return true;
}

bool WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  TFile file(path, TFile::kSmallBuffer, TFile::kWrite);
  for (const std::string& line : lines)
    if (file.WriteText(line) != static_cast<int>(line.size())) return false;
  // Text may still be buffered until the file is closed, so success is known only from Close.
  return file.Close();
}

}  // namespace pelmar::settings
