// The header cache of a folder on disk ("IMAPCACHE" in the box directory,
// a name the box's listings pass over), so that the first FETCH after a
// start reads one file instead of every message. It is only a cache: it
// is written under a temporary name and renamed over the old one, without
// a sync, on a thread of its own, so that no command and no delivery
// waits for it; a file that is missing, damaged or of another form is not
// used, and entries are served only for the message they name (its UID,
// base name and size), as in memory.
//
// The file is a first line "IMAPCACHE 1", then for each message a line
// "H uid size base textlength envelopelength" followed by the header's
// text, its ENVELOPE and an LF, and a last line "E count checksum" (the
// checksum, 16 hex digits, of all that comes before that line).
//
//   HeaderFileText(entries): the file's contents for those entries.
//   ReadHeaderFile(path, maxBytes): its entries; none when the file is
//     missing, longer than `maxBytes` or damaged anywhere.
//   SaveHeaderFileLater(path, entries): writes the file on the writer's
//     thread; a save of the same path still waiting is replaced.
//   WaitForHeaderFiles(): returns once every save asked for is done.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelmar {

struct TCachedHeader;

struct THeaderFileEntry {
  uint32_t Uid = 0;
  uint64_t Size = 0;
  std::string Base;
  std::shared_ptr<const TCachedHeader> Header;
};

// An entry as read back: the header's text and its ENVELOPE.
struct TStoredHeader {
  uint32_t Uid = 0;
  uint64_t Size = 0;
  std::string Base;
  std::string Text;
  std::string Envelope;
};

constexpr const char* kHeaderFileName = "IMAPCACHE";

std::string HeaderFileText(const std::vector<THeaderFileEntry>& entries);
std::vector<TStoredHeader> ReadHeaderFile(const std::string& path, size_t maxBytes);
void SaveHeaderFileLater(std::string path, std::vector<THeaderFileEntry> entries);
void WaitForHeaderFiles();

}  // namespace pelmar
