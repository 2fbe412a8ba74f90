// Reading the store's small files (records, marks, last errors): reads
// change nothing on disk and so bypass `TStoreIo`.
//
//   ReadAll(fd, text): the rest of an open file; false on a read error.
//   ReadWholeFile(path, text): the whole file; false when it can't be read.
//   FileExists(path): whether the path names anything.
//   NamesWithPrefix(dir, prefix): the names in `dir` that begin with
//     `prefix`, in no order; none when it can't be read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

bool ReadAll(int fd, std::string& text);
bool ReadWholeFile(const std::string& path, std::string& text);
bool FileExists(const std::string& path);
std::vector<std::string> NamesWithPrefix(const std::string& dir, std::string_view prefix);

}  // namespace pelmar
