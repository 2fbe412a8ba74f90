// Reading the store's small files: see storefile.h.
#include "store/storefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "store/storefd.h"

namespace pelmar {

// Reads files whole and lists directory entries by prefix. ReadWholeFile opens the path and leaves
// the reading to ReadAll, which goes on to end of file. An unreadable directory gives the same
// empty list as one without a match.
bool ReadAll(int fd, std::string& text) {
  text.clear();
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  }
  // After an error, text still holds what was read before it.
  return n == 0;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
  TStoreFd fd(&TStoreIo::System(), ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // When the open fails, text keeps its old content.
  return fd && ReadAll(fd.Get(), text);
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<std::string> NamesWithPrefix(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return names;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) == prefix) names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace pelmar
