// `TReg`: the key=value store of the window settings ("pelmar.dat").
//
// Keys are compared exactly (case-sensitive) with the text before a line's
// first '='. Every write rewrites the whole file through its copy
// (store path + ".$$$"), which replaces the store only when it was written
// completely. Used by the window thread only.
//
//   ReadInt / ReadString(key, default): the value of the first line of the
//     key, or the default (also for a missing store). A value that is no
//     number reads as 0.
//   WriteInt / WriteString(key, value): replaces the key's line or appends
//     one; false when the store could not be rewritten.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

class TReg {
 public:
  explicit TReg(std::string path);

  int ReadInt(std::string_view key, int defaultValue) const;
  std::string ReadString(std::string_view key, std::string_view defaultValue) const;
  bool WriteInt(std::string_view key, int value);
  bool WriteString(std::string_view key, std::string_view value);

 private:
  std::optional<std::string> Find(std::string_view key) const;
  bool Write(std::string_view key, std::string_view value);

  std::string path_;
  std::string tempPath_;
};

}  // namespace pelmar
