// The marks of commits into several boxes: see commitmark.h.
#include "store/commitmark.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "store/storefile.h"
#include "store/storeio.h"

namespace pelmar {

namespace {

constexpr const char kRecordPrefix[] = "DF_";

// Keeps the trailing slash, so a file name can be appended directly: "/m/bob/DF_17" gives
// "/m/bob/". A path without a slash gives "", since npos + 1 wraps to 0.
std::string DirOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// The base of a record path, or "" when the path names no record.
std::string BaseOf(const std::string& record) {
  const size_t name = record.rfind('/') + 1;
  if (record.compare(name, 3, kRecordPrefix) != 0) return {};
  // A bare "DF_" also gives "", which Parse refuses like a path with another prefix.
  return record.substr(name + 3);
}

std::string TextOf(const std::string& record) { return DirOf(record) + "MF_" + BaseOf(record); }

}  // namespace

TCommitMark::TCommitMark(std::vector<std::string> records) : records_(std::move(records)) {}

std::string TCommitMark::Path() const {
  return DirOf(records_.front()) + kPrefix + BaseOf(records_.front());
}

std::string TCommitMark::Text() const {
  std::string text = std::to_string(records_.size()) + "\n";
  for (const std::string& record : records_) text += record + "\n";
  return text;
}

bool TCommitMark::Parse(const std::string& text, std::vector<std::string>& records) {
  records.clear();
  const size_t first = text.find('\n');
  if (first == std::string::npos) return false;
  const long count = std::strtol(text.substr(0, first).c_str(), nullptr, 10);
  for (size_t start = first + 1; start < text.size();) {
    const size_t end = text.find('\n', start);
    // Text() ends each line with LF, so a line without one was cut short and the whole mark counts
    // as unreadable.
    if (end == std::string::npos) return false;
    records.push_back(text.substr(start, end - start));
    if (BaseOf(records.back()).empty()) return false;
    start = end + 1;
  }
  // Catches a mark cut exactly between two lines: "3" followed by two whole records is refused.
  return count > 0 && static_cast<size_t>(count) == records.size();
}

bool TCommitMark::Write(TStoreIo* io, TStoreFd fd) {
  const std::string text = Text();
  bool ok;
  if (fd) {
    // The text goes in before the link, so a process killed in between leaves no half-written mark
    // under the name.
    ok = io->WriteAll(fd.Get(), text.data(), text.size()) && io->Link(fd.Get(), Path()) == 0;
    written_ = ok;
  } else {
    fd = TStoreFd(io, io->Open(Path(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    // Set as soon as the file exists, so that Remove also takes a partly written mark. When O_EXCL
    // meets an existing file it stays false, and that file is left alone.
    written_ = static_cast<bool>(fd);
    ok = fd && io->WriteAll(fd.Get(), text.data(), text.size());
  }
  // Close stands first so that it runs even after a failed write.
  ok = fd.Close() && ok;
  if (!ok) Remove(io);
  return ok;
}

void TCommitMark::Remove(TStoreIo* io) {
  if (written_) io->Unlink(Path());
  written_ = false;
}

bool TCommitMark::Resolve(TStoreIo* io, const std::string& path,
                          std::vector<std::string>& removed) {
  std::string text;
  std::vector<std::string> records;
  if (!ReadWholeFile(path, text)) return errno == ENOENT;
  const bool readable = Parse(text, records);
  // An unreadable mark counts as complete: Parse may have left some records in the list, and the
  // loop below must not remove them.
  const bool complete =
      !readable || std::all_of(records.begin(), records.end(), [](const std::string& record) {
        return FileExists(record) && FileExists(TextOf(record));
      });
  // The mark's own directory is synced in every case, because the mark is unlinked from it.
  std::set<std::string> changed{DirOf(path)};
  for (const std::string& record : records) {
    if (complete) break;
    // The record first, as every removal: a text without a record is never
    // taken for a copy this program left unfinished.
    const bool hadRecord = io->Unlink(record) == 0;
    const bool hadText = io->Unlink(TextOf(record)) == 0;
    // A copy with neither file to remove is not reported.
    if (!hadRecord && !hadText) continue;
    removed.push_back(DirOf(record) + BaseOf(record));
    changed.insert(DirOf(record));
  }
  // The mark last: a crash before this point resolves the message again.
  io->Unlink(path);
  for (const std::string& dir : changed) io->SyncDir(dir);
  return readable;
}

}  // namespace pelmar
