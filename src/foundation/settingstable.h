// One table of the keys of a key-and-value settings file ("mail.conf",
// "dns.conf"): each row names a key, its type, its default as it is written in
// the file, its bounds, how it is written and a help text. The options'
// defaults, the file's reader and writer and the manual page all come from
// the table, so adding a key is adding a row.
//
//   TSettingTable<O>::Defaults(options, dataDir): every key at its default;
//     a path's default is taken inside the data directory.
//   TSettingTable<O>::Read(options, path, problems): applies the lines of the
//     file over the current values. A line that is empty or begins with '#'
//     is skipped. A line belongs to the key whose name it begins with, without
//     regard to case (the longest such name wins); its values come from
//     SplitValues. Every line read otherwise than it is written adds a
//     problem: those the readers have always logged carry their log text
//     (no key: "Syntax Error [path:line]"; a control byte: "Control
//     Character [path:number]"), the others only say what was read (a value
//     that is no number, out of its bounds, too many values, a key name
//     with more letters). The rest of the file still applies. False, with
//     nothing changed, when there is no file (a read never creates one).
//   TSettingTable<O>::Write(options, defaults, path): replaces the file with
//     one line per key in table order. A key the file format always had is
//     always written; a key added later only when the file held it or its
//     value differs from `defaults`, so a file without it reads and is
//     written back as before. False when the file could not be written (the
//     old one is then left as it was).
//   TSettingTable<O>::Docs(): the rows as the manual describes them.
//
// The options type keeps the names of the keys its file held in `ReadKeys`.
#pragma once

#include <algorithm>
#include <climits>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/conf.h"

namespace pelmar {

enum class TSettingType {
  Path,          // a folder: the first value, "/" appended; written in quotes
  Text,          // the first value
  Template,      // the first value, placeholders expanded where it is used; in quotes
  File,          // a file: the first value; written in quotes
  OptionalText,  // the first value; none until set
  List,          // up to MaxValues values
  HostList,      // every value, each a host, network or range of the relay lists
  Number,        // a decimal integer; text that is no number reads as 0
  Flag,          // a number that switches something on when it is not 0
  Choice,        // one of Choices, recognised by the beginning of the value
};

// What a number outside [Min, Max] does.
enum class TBoundRule {
  Kept,     // taken as it is (`pelmar check` reports it)
  Ignored,  // the line changes nothing
  Clamped,  // taken as the nearest bound
};

// Which keys the writer writes.
enum class TWritten {
  Always,  // a key of the file's original format: always
  WhenSet  // a key added later: when the file held it or it differs from its default
};

// The help text is plain text, one or more sentences for the manual.
template <class O>
struct TSetting {
  using TField = std::variant<std::string O::*, std::optional<std::string> O::*,
                              std::vector<std::string> O::*, int O::*, std::optional<int> O::*>;

  std::string_view Name;
  TSettingType Type;
  TField Field;
  // As written in the file after '='; empty: none (the key keeps no value).
  std::string_view Default;
  std::string_view Help;
  int Min = INT_MIN;
  int Max = INT_MAX;
  TBoundRule Bounds = TBoundRule::Kept;
  TWritten Written = TWritten::Always;
  // Lists: the values a line keeps; 0: all.
  size_t MaxValues = 0;
  // Lists: a line without values leaves the list as it is instead of emptying it.
  bool KeptWhenEmpty = false;
  // The characters of the name a line is compared over; 0: the whole name.
  size_t Compared = 0;
  // Choice: the names, read as 0, 1, ... through `get` and `set`.
  std::span<const std::string_view> Choices = {};
  int (*GetChoice)(const O&) = nullptr;
  void (*SetChoice)(O&, int) = nullptr;
  // HostList: whether a value is a host, network or range. With
  // TBoundRule::Ignored a value that is none is left out and logged.
  bool (*ValidHost)(std::string_view) = nullptr;
};

// A row as the manual page shows it.
struct TSettingDoc {
  std::string Name;
  std::string Type;     // "number from 1 to 65535", "host list", ...
  std::string Default;  // as written in the file; empty: none
  std::string Help;
  bool Folder = false;      // the default is taken inside the data directory
  std::string OutOfBounds;  // what a number outside its bounds does; empty: no bounds
  bool WrittenWhenSet = false;
};

// The parts of reading and writing that need no options type.
namespace settings {

struct TLineKey {
  std::string_view Name;
  size_t Compared;
};
// The index of the key a line belongs to, or -1.
int FindKey(std::string_view line, const std::vector<TLineKey>& keys);
// Decimal integer as the C library reads it: leading blanks, a sign, digits,
// whatever follows ignored; no number reads as 0; saturated at the int range.
int ParseNumber(std::string_view text);
bool IsNumber(std::string_view text);
std::string Joined(const std::vector<std::string>& values);
std::string Quoted(const std::string& text);
std::string WithSlash(std::string dir);
std::string BoundsText(int min, int max);
std::string TypeText(TSettingType type, int min, int max, size_t maxValues);
std::string OutOfBoundsText(TSettingType type, int min, int max, TBoundRule rule);

// Collects the problems of one line.
class TLineProblems {
 public:
  TLineProblems(const std::string& path, int line, std::string_view text,
                std::vector<TConfProblem>& problems)
      : path_(path), line_(line), text_(text), problems_(problems) {}
  // `what` says what the reader did with the line. The readers log only
  // the lines they have always logged, as "Syntax Error [path:line]".
  void Add(const std::string& what, bool logged = false);

 private:
  const std::string& path_;
  int line_;
  std::string_view text_;
  std::vector<TConfProblem>& problems_;
};

// Reads the settings lines of `path` and hands each to `apply` (the key's
// index, its values, the line's problems). False when there is no file.
bool ReadLines(
    const std::string& path, int capacity, const std::vector<TLineKey>& keys,
    const std::function<void(int, const std::vector<std::string>&, TLineProblems&)>& apply,
    std::vector<TConfProblem>& problems);
bool WriteLines(const std::string& path, const std::vector<std::string>& lines);

}  // namespace settings

template <class O>
class TSettingTable {
 public:
  using TRow = TSetting<O>;

  TSettingTable(std::span<const TRow> rows, int lineCapacity)
      : rows_(rows), lineCapacity_(lineCapacity) {
    for (const TRow& row : rows_) keys_.push_back({row.Name, row.Compared});
  }

  std::span<const TRow> Rows() const { return rows_; }

  void Defaults(O& o, const std::string& dataDir) const {
    for (const TRow& row : rows_) {
      if (row.Type == TSettingType::Path) {
        o.*std::get<std::string O::*>(row.Field) = dataDir + std::string(row.Default);
        continue;
      }
      std::vector<TConfProblem> none;
      settings::TLineProblems problems("", 0, {}, none);
      const std::string line = "=" + std::string(row.Default);
      if (row.Type == TSettingType::List || row.Type == TSettingType::HostList)
        ApplyList(row, o, SplitValues(line), problems);
      else if (!row.Default.empty()) Apply(row, o, SplitValues(line), problems);
    }
  }

  bool Read(O& o, const std::string& path, std::vector<TConfProblem>& problems) const {
    return settings::ReadLines(
        path, lineCapacity_, keys_,
        [this, &o](int index, const std::vector<std::string>& values,
                   settings::TLineProblems& lineProblems) {
          const TRow& row = rows_[static_cast<size_t>(index)];
          o.ReadKeys.insert(std::string(row.Name));
          Apply(row, o, values, lineProblems);
        },
        problems);
  }

  bool Write(const O& o, const O& defaults, const std::string& path) const {
    std::vector<std::string> lines;
    for (const TRow& row : rows_) {
      const std::string value = ValueText(row, o);
      const bool asDefault =
          value == ValueText(row, defaults) && HasValue(row, o) == HasValue(row, defaults);
      if (row.Written == TWritten::WhenSet && asDefault &&
          !o.ReadKeys.contains(std::string(row.Name)))
        continue;
      lines.push_back(std::string(row.Name) + "=" + value + "\n");
    }
    return settings::WriteLines(path, lines);
  }

  std::vector<TSettingDoc> Docs() const {
    std::vector<TSettingDoc> docs;
    for (const TRow& row : rows_) {
      TSettingDoc doc{
          .Name = std::string(row.Name),
          .Type = settings::TypeText(row.Type, row.Min, row.Max, row.MaxValues),
          .Default = std::string(row.Default),
          .Help = std::string(row.Help),
          .Folder = row.Type == TSettingType::Path,
          .OutOfBounds = settings::OutOfBoundsText(row.Type, row.Min, row.Max, row.Bounds),
          .WrittenWhenSet = row.Written == TWritten::WhenSet};
      if (row.Type == TSettingType::Choice) {
        doc.Type.clear();
        for (std::string_view choice : row.Choices)
          doc.Type += (doc.Type.empty() ? "" : " or ") + std::string(choice);
      }
      docs.push_back(std::move(doc));
    }
    return docs;
  }

 private:
  static bool HasValue(const TRow& row, const O& o) {
    if (auto* p = std::get_if<std::optional<int> O::*>(&row.Field)) return (o.**p).has_value();
    if (auto* p = std::get_if<std::optional<std::string> O::*>(&row.Field))
      return (o.**p).has_value();
    return true;
  }

  static std::string ValueText(const TRow& row, const O& o) {
    switch (row.Type) {
      case TSettingType::Path:
      case TSettingType::Template:
      case TSettingType::File:
        return settings::Quoted(o.*std::get<std::string O::*>(row.Field));
      case TSettingType::Text:
        return o.*std::get<std::string O::*>(row.Field);
      case TSettingType::OptionalText:
        return (o.*std::get<std::optional<std::string> O::*>(row.Field)).value_or("");
      case TSettingType::List:
      case TSettingType::HostList:
        return settings::Joined(o.*std::get<std::vector<std::string> O::*>(row.Field));
      case TSettingType::Number:
      case TSettingType::Flag:
        if (auto* p = std::get_if<std::optional<int> O::*>(&row.Field))
          return (o.**p).has_value() ? std::to_string(*(o.**p)) : std::string();
        return std::to_string(o.*std::get<int O::*>(row.Field));
      case TSettingType::Choice:
        return std::string(row.Choices[static_cast<size_t>(row.GetChoice(o))]);
    }
    return {};
  }

  static void SetNumber(const TRow& row, O& o, int value) {
    if (auto* p = std::get_if<std::optional<int> O::*>(&row.Field)) o.** p = value;
    else o.*std::get<int O::*>(row.Field) = value;
  }

  static void ApplyNumber(const TRow& row, O& o, const std::string& text,
                          settings::TLineProblems& problems) {
    const int n = settings::ParseNumber(text);
    const bool inside = n >= row.Min && n <= row.Max;
    std::optional<int> taken = n;
    if (!inside && row.Bounds == TBoundRule::Ignored) taken.reset();
    if (!inside && row.Bounds == TBoundRule::Clamped) taken = std::clamp(n, row.Min, row.Max);
    if (taken) SetNumber(row, o, *taken);
    const std::string outcome =
        !taken ? "the line is skipped" : "read as " + std::to_string(*taken);
    if (!settings::IsNumber(text)) problems.Add("\"" + text + "\" is no number; " + outcome);
    else if (!inside)
      problems.Add("out of bounds (" + settings::BoundsText(row.Min, row.Max) + ")" +
                   (row.Bounds == TBoundRule::Kept ? "" : "; " + outcome));
  }

  static void ApplyList(const TRow& row, O& o, const std::vector<std::string>& values,
                        settings::TLineProblems& problems) {
    if (values.empty() && row.KeptWhenEmpty) return;
    std::vector<std::string> kept;
    for (const std::string& value : values) {
      if (row.MaxValues != 0 && kept.size() == row.MaxValues) {
        problems.Add("more than " + std::to_string(row.MaxValues) + " values; the first " +
                     std::to_string(row.MaxValues) + " are read");
        break;
      }
      if (row.ValidHost && !row.ValidHost(value)) {
        const std::string what = "\"" + value + "\" is no host, network or address range";
        if (row.Bounds == TBoundRule::Ignored) {
          problems.Add(what + "; it is left out", true);
          continue;
        }
        problems.Add(what);
      }
      kept.push_back(value);
    }
    o.*std::get<std::vector<std::string> O::*>(row.Field) = std::move(kept);
  }

  static void Apply(const TRow& row, O& o, const std::vector<std::string>& values,
                    settings::TLineProblems& problems) {
    if (row.Type == TSettingType::List || row.Type == TSettingType::HostList)
      return ApplyList(row, o, values, problems);
    // An empty file or text is how the writers write none.
    const bool none = row.Type == TSettingType::OptionalText || row.Type == TSettingType::File;
    if (values.empty() && !none) return problems.Add("no value; the line changes nothing");
    if (values.empty()) return;
    if (values.size() > 1)
      problems.Add("only the first value is read" + std::string(row.Type == TSettingType::Template
                                                                    ? " (a template needs quotes)"
                                                                    : ""));
    const std::string& value = values[0];
    switch (row.Type) {
      case TSettingType::Path:
        o.*std::get<std::string O::*>(row.Field) = settings::WithSlash(value);
        return;
      case TSettingType::Text:
      case TSettingType::Template:
      case TSettingType::File:
        o.*std::get<std::string O::*>(row.Field) = value;
        return;
      case TSettingType::OptionalText:
        o.*std::get<std::optional<std::string> O::*>(row.Field) = value;
        return;
      case TSettingType::Number:
      case TSettingType::Flag:
        return ApplyNumber(row, o, value, problems);
      case TSettingType::Choice:
        for (size_t i = 0; i < row.Choices.size(); ++i)
          if (IsKey(value, row.Choices[i])) return row.SetChoice(o, static_cast<int>(i));
        return problems.Add("\"" + value + "\" is none of the choices; the line is skipped");
      case TSettingType::List:
      case TSettingType::HostList:
        return;
    }
  }

  std::span<const TRow> rows_;
  int lineCapacity_;
  std::vector<settings::TLineKey> keys_;
};

}  // namespace pelmar
