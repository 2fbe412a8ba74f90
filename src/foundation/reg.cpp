// The window-settings store.
#include "foundation/reg.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/file.h"
#include "foundation/filelock.h"

namespace pelmar {

namespace {

// One whole line without its line end, however long it is; false at the end.
bool ReadWholeLine(TFile& file, std::string& line) {
  line.clear();
  std::string piece;
  // Pieces are joined until one ends in '\n', so a line longer than kLineCapacity comes back whole
  // and Write can copy it unchanged.
  while (file.ReadLine(piece, TFile::kLineCapacity)) {
    line += piece;
    if (line.ends_with('\n')) {
      line.pop_back();
      return true;
    }
  }
  // A last line without a line end still counts; Write gives it one, so an appended entry starts
  // on a line of its own.
  return !line.empty();
}

bool IsKeyLine(std::string_view line, std::string_view key) {
  // A line without '=' belongs to no key; "a=b=c" has the key "a" and the value "b=c".
  size_t eq = line.find('=');
  return eq != std::string_view::npos && line.substr(0, eq) == key;
}

}  // namespace

TReg::TReg(std::string path) : path_(std::move(path)), tempPath_(path_ + ".$$$") {}

std::optional<std::string> TReg::Find(std::string_view key) const {
  // The file is read again for each lookup; nothing is cached, so a value just written is seen at
  // once.
  TFile file(path_, TFile::kSmallBuffer, TFile::kRead);
  std::string line;
  while (ReadWholeLine(file, line))
    if (IsKeyLine(line, key)) return line.substr(key.size() + 1);
  return std::nullopt;
}

int TReg::ReadInt(std::string_view key, int defaultValue) const {
  auto value = Find(key);
  // Digits at the start are enough: "12abc" reads as 12.
  return value ? static_cast<int>(std::strtol(value->c_str(), nullptr, 10)) : defaultValue;
}

std::string TReg::ReadString(std::string_view key, std::string_view defaultValue) const {
  return Find(key).value_or(std::string(defaultValue));
}

bool TReg::WriteInt(std::string_view key, int value) { return Write(key, std::to_string(value)); }

// A value keeps to its line: line ends inside it are dropped.
bool TReg::WriteString(std::string_view key, std::string_view value) {
  // A line end kept in the value would split it: "x\ny=1" would read back as a second key "y". It
  // is stored as "xy=1".
  std::string text;
  for (char c : value)
    if (c != '\r' && c != '\n') text += c;
  return Write(key, text);
}

bool TReg::Write(std::string_view key, std::string_view value) {
  std::string entry = std::string(key) + "=" + std::string(value) + "\n";
  bool replaced = false;
  // Taken before the store is read and held past the rename, so that two writers using this lock
  // can't both copy the same old store and lose one change.
  TFileLock lock(path_);
  if (!lock.Locked()) return false;
  {
    TFile store(path_, TFile::kSmallBuffer, TFile::kRead);
    TFile copy(tempPath_, TFile::kSmallBuffer, TFile::kWrite);
    std::string line;
    while (ReadWholeLine(store, line)) {
      std::string out = line + "\n";
      // No break after a match: if the key has several lines, each gets the new value.
      if (IsKeyLine(line, key)) {
        out = entry;
        replaced = true;
      }
      if (copy.WriteText(out) != static_cast<int>(out.size())) return false;
    }
    if (!replaced && copy.WriteText(entry) != static_cast<int>(entry.size())) return false;
    if (!store.Ok() || !copy.Close()) {
      std::remove(tempPath_.c_str());
      return false;
    }
  }
  // The copy lies beside the store, so the rename stays within one directory and replaces the
  // store in one step.
  return std::rename(tempPath_.c_str(), path_.c_str()) == 0;
}

}  // namespace pelmar
