// `TData`: a list of records of one to five TAB-separated columns with an
// enabled mark, kept in a list file ("addition.dat", "replace.dat",
// "hosts.conf").
//
// File form: one record per line, fields separated by TAB, a leading '#'
// marking a disabled record. The header rules (`TForm::kRules`): a field
// that is exactly "0" reads as empty, and reading stops at the first empty
// line. The smart hosts (`TForm::kHosts`): fields are taken literally (the
// user "0" and the password "0" are texts), empty lines are skipped, and a
// record with a control byte in a field is refused with a line in
// `Errors()`. In both forms a '#' alone ends the reading.
//
//   TData(fileName, columns, privateFile, form): reads the file when the
//     name is not empty.
//   Errors(): the texts to log for the lines reading refused.
//   Save(): rewrites the file; false when it could not be written (the old
//     file is then left as it was) and for a list without file.
//   RecordCount, GetRecord(index) (fields joined by TAB, enabled flag),
//   Record(index), AddRecord(text, enabled) (texts of 32767 bytes or more
//   are ignored), DeleteRecord(index), ClearRecords.
// No lock: the owner serialises access.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

struct TOneData {
  int Columns = 1;
  std::array<std::string, 5> Fields;  // fields beyond Columns stay empty
  bool Enabled = true;
};

class TData {
 public:
  static constexpr int kMaxColumns = 5;
  static constexpr size_t kMaxRecordText = 32767;

  enum class TForm { kRules, kHosts };

  // `privateFile`: the file holds passwords and is written with mode 0600.
  TData(std::string fileName, int columns, bool privateFile = false, TForm form = TForm::kRules);

  bool Save() const;
  int RecordCount() const { return static_cast<int>(records_.size()); }
  int Columns() const { return columns_; }
  // Fields of all columns joined by TAB; false for an index out of range.
  bool GetRecord(int index, std::string& text, bool& enabled) const;
  // The record at `index`, or none.
  const TOneData* Record(int index) const;
  void AddRecord(std::string_view text, bool enabled);
  bool DeleteRecord(int index);
  void ClearRecords() { records_.clear(); }
  const std::vector<std::string>& Errors() const { return errors_; }

 private:
  TOneData Split(std::string_view text, bool enabled) const;

  std::string fileName_;
  int columns_;
  bool private_;
  TForm form_;
  std::vector<TOneData> records_;
  std::vector<std::string> errors_;
};

}  // namespace pelmar
