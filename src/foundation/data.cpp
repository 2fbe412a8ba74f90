// `TData` reading, editing and saving.
#include "foundation/data.h"

#include <algorithm>

#include "foundation/conf.h"
#include "foundation/file.h"

namespace pelmar {

// Loads a TAB-separated list file into records, lets callers edit them in memory, and rewrites the
// whole file from them on request. The constructor and AddRecord both cut text into fields through
// Split, so loaded and added records follow the same column and "0" rules. Edits reach the disk
// only through Save, and a deletion moves every later record down one index.
TData::TData(std::string fileName, int columns, bool privateFile, TForm form)
    : fileName_(std::move(fileName)),
      columns_(std::clamp(columns, 1, kMaxColumns)),
      private_(privateFile),
      form_(form) {
  if (fileName_.empty()) return;
  TFile file(fileName_, TFile::kSmallBuffer, TFile::kRead, private_);
  std::string line;
  while (file.ReadLine(line, TFile::kLineCapacity)) {
    line = line.substr(0, line.find('\n'));
    line = line.substr(0, line.find('\r'));
    // Must come before the '#' is stripped: afterwards a lone '#' would look like a blank line and
    // be skipped instead of ending the reading.
    if (form_ == TForm::kHosts && line.empty()) continue;
    bool enabled = true;
    if (line.starts_with('#')) {
      enabled = false;
      line.erase(0, 1);
    }
    if (line.empty()) break;
    TOneData record = Split(line, enabled);
    if (form_ == TForm::kHosts &&
        std::any_of(record.Fields.begin(), record.Fields.end(),
                    [](const std::string& field) { return HoldsControl(field); })) {
      // The number counts skipped lines too, so it matches the line in the file.
      errors_.push_back(ControlCharacterError(fileName_, file.LineNumber()));
      continue;
    }
    records_.push_back(std::move(record));
  }
}

// Each field runs to the next TAB; text behind the last column is ignored.
TOneData TData::Split(std::string_view text, bool enabled) const {
  TOneData record;
  record.Columns = columns_;
  record.Enabled = enabled;
  for (int i = 0; i < columns_ && !text.empty(); ++i) {
    size_t tab = text.find('\t');
    std::string_view field = text.substr(0, tab);
    if (form_ == TForm::kHosts || field != "0")
      record.Fields[static_cast<size_t>(i)] = std::string(field);
    if (tab == std::string_view::npos) break;
    text.remove_prefix(tab + 1);
  }
  return record;
}

bool TData::Save() const {
  if (fileName_.empty()) return false;
  TFile file(fileName_, TFile::kSmallBuffer, TFile::kWrite, private_);
  for (const TOneData& record : records_) {
    std::string line;
    if (!record.Enabled) line += '#';
    for (int i = 0; i < columns_; ++i) {
      if (i > 0) line += '\t';
      line += record.Fields[static_cast<size_t>(i)];
    }
    line += '\n';
    // An early return leaves Close to the destructor; the failed write has cleared the file's ok
    // state, so the temporary copy is removed and the target stays.
    if (file.WriteText(line) != static_cast<int>(line.size())) return false;
  }
  return file.Close();
}

bool TData::GetRecord(int index, std::string& text, bool& enabled) const {
  const TOneData* record = Record(index);
  if (!record) return false;
  text.clear();
  for (int i = 0; i < columns_; ++i) {
    if (i > 0) text += '\t';
    text += record->Fields[static_cast<size_t>(i)];
  }
  enabled = record->Enabled;
  return true;
}

const TOneData* TData::Record(int index) const {
  if (index < 0 || index >= RecordCount()) return nullptr;
  return &records_[static_cast<size_t>(index)];
}

void TData::AddRecord(std::string_view text, bool enabled) {
  if (text.size() >= kMaxRecordText) return;
  records_.push_back(Split(text, enabled));
}

bool TData::DeleteRecord(int index) {
  if (index < 0 || index >= RecordCount()) return false;
  records_.erase(records_.begin() + index);
  return true;
}

}  // namespace pelmar
