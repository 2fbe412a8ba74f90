// The header cache of a folder on disk: see headerfile.h.
#include "imapd/headerfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "foundation/format.h"
#include "imapd/headercache.h"
#include "store/storefile.h"

namespace pelmar {

namespace {

constexpr std::string_view kFirstLine = "IMAPCACHE 1\n";

// The 64-bit FNV-1a hash; the multiplication wraps modulo 2^64. Bytes are taken as unsigned, since
// a signed char above 127 would be sign-extended and change the sum. It tells damage, nothing
// more.
uint64_t Checksum(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// Reads the numbers and words of one line in turn.
class TFields {
 public:
  explicit TFields(std::string_view line) : rest_(line) {}

  // The whole word must be the number: "12x", an empty word and a value too large for T all fail.
  template <typename T>
  bool Number(T& value) {
    std::string_view word = Word();
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return !word.empty() && error == std::errc() && end == word.data() + word.size();
  }
  // Words are parted by exactly one space. Two in a row give an empty word, which Number refuses.
  // At the last word `space` is npos and the rest becomes empty.
  std::string_view Word() {
    const size_t space = rest_.find(' ');
    std::string_view word = rest_.substr(0, space);
    rest_ = space == std::string_view::npos ? std::string_view() : rest_.substr(space + 1);
    return word;
  }
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// May return false with some entries already added; the caller has to drop them.
bool ParseEntries(std::string_view body, size_t count, std::vector<TStoredHeader>& entries) {
  while (!body.empty()) {
    const size_t lf = body.find('\n');
    if (lf == std::string_view::npos) return false;
    TFields fields(body.substr(0, lf));
    TStoredHeader entry;
    size_t textLength = 0, envelopeLength = 0;
    if (fields.Word() != "H" || !fields.Number(entry.Uid) || !fields.Number(entry.Size))
      return false;
    entry.Base = fields.Word();
    if (entry.Base.empty() || !fields.Number(textLength) || !fields.Number(envelopeLength) ||
        !fields.AtEnd())
      return false;
    body.remove_prefix(lf + 1);
    // The text length is checked first, so the subtraction can't wrap, and no sum of two lengths
    // from the file is formed before both are bounded. With 10 bytes left and a text of 6, an
    // ENVELOPE of 3 passes and body[9] must be the LF; one of 4 fails.
    if (textLength > body.size() || envelopeLength >= body.size() - textLength ||
        body[textLength + envelopeLength] != '\n')
      return false;
    entry.Text = body.substr(0, textLength);
    entry.Envelope = body.substr(textLength, envelopeLength);
    body.remove_prefix(textLength + envelopeLength + 1);
    entries.push_back(std::move(entry));
  }
  return entries.size() == count;
}

bool Parse(std::string_view text, std::vector<TStoredHeader>& entries) {
  if (!text.starts_with(kFirstLine) || !text.ends_with('\n')) return false;
  // Starts before the final LF, so it finds the one that ends the line before the last. A file of
  // the first line alone has none and is refused.
  const size_t last = text.rfind('\n', text.size() - 2);
  if (last == std::string_view::npos || last + 1 < kFirstLine.size()) return false;
  const std::string_view body = text.substr(0, last + 1);
  // The last line without its LF: in 50 bytes with `last` at 30 it is the 18 characters from 31 to
  // 48.
  TFields end(text.substr(last + 1, text.size() - last - 2));
  size_t count = 0;
  std::string_view sum;
  if (end.Word() != "E" || !end.Number(count) || (sum = end.Word()).size() != 16 || !end.AtEnd())
    return false;
  // Compared as text, so the digits must be lower case with leading zeros, as HeaderFileText
  // writes them. The sum covers the first line too and is checked before any entry is parsed.
  if (sum != Format("%016llx", static_cast<unsigned long long>(Checksum(body)))) return false;
  return ParseEntries(body.substr(kFirstLine.size()), count, entries);
}

bool WriteFile(const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  // write may take only part of the text, so the loop goes on from where it stopped.
  for (size_t at = 0; ok && at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    ok = n > 0;
    if (ok) at += static_cast<size_t>(n);
  }
  // close stands on the left so that it runs after a failed write too; its own failure also keeps
  // the old file from being replaced.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// One thread writes the files of every folder in turn, the newest
// contents of each.
class TWriter {
 public:
  static TWriter& Get() {
    static TWriter writer;
    return writer;
  }

  void Later(std::string path, std::vector<THeaderFileEntry> entries) {
    std::lock_guard guard(lock_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    // A waiting job keeps its place and gets the newer contents. A job being written has already
    // left the queue, so a save of the same path is queued behind it.
    for (TJob& job : queue_)
      if (job.Path == path) {
        job.Entries = std::move(entries);
        return;
      }
    queue_.push_back(TJob{std::move(path), std::move(entries)});
    wake_.notify_all();
  }

  void Wait() {
    std::unique_lock guard(lock_);
    // The queue alone isn't enough: Run takes a job out before it writes it, and busy_ covers that
    // time.
    idle_.wait(guard, [&] { return queue_.empty() && !busy_; });
  }

  // What was asked for is still written before the process ends.
  ~TWriter() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct TJob {
    std::string Path;
    std::vector<THeaderFileEntry> Entries;
  };

  void Run() {
    std::unique_lock guard(lock_);
    while (true) {
      wake_.wait(guard, [&] { return stop_ || !queue_.empty(); });
      // Reached with an empty queue only when stop_ is set, so jobs still queued at the end are
      // written first.
      if (queue_.empty()) return;
      TJob job = std::move(queue_.front());
      queue_.pop_front();
      // Set before the lock is released, or Wait could see an empty queue and return during the
      // write. Unlocked, Later doesn't wait for the disk.
      busy_ = true;
      guard.unlock();
      WriteFile(job.Path, HeaderFileText(job.Entries));
      job.Entries.clear();  // the headers go outside the lock
      guard.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<TJob> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::string HeaderFileText(const std::vector<THeaderFileEntry>& entries) {
  std::string text(kFirstLine);
  for (const THeaderFileEntry& entry : entries) {
    // May parse the header here, on the writer's thread, if no session has asked for its ENVELOPE
    // yet.
    const std::string& envelope = entry.Header->Envelope();
    // Lengths are in bytes, so text and ENVELOPE may hold line ends. The base name has no length
    // of its own: a space in it would make the file unreadable to ParseEntries.
    text += Format("H %u %llu %s %zu %zu\n", entry.Uid, static_cast<unsigned long long>(entry.Size),
                   entry.Base.c_str(), entry.Header->Text.size(), envelope.size());
    text += entry.Header->Text;
    text += envelope;
    text += '\n';
  }
  // The sum is computed before this line is appended, so it covers all that precedes the line.
  text +=
      Format("E %zu %016llx\n", entries.size(), static_cast<unsigned long long>(Checksum(text)));
  return text;
}

std::vector<TStoredHeader> ReadHeaderFile(const std::string& path, size_t maxBytes) {
  std::vector<TStoredHeader> entries;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return entries;
  std::string text;
  const off_t length = ::lseek(fd, 0, SEEK_END);
  // The length is checked before reading, so a file over the bound is never loaded. The second
  // seek puts the offset back at the start.
  const bool read = length >= 0 && static_cast<uint64_t>(length) <= maxBytes &&
                    ::lseek(fd, 0, SEEK_SET) == 0 && ReadAll(fd, text);
  ::close(fd);
  // Damage may show only after some entries were added, so clearing them makes the result all or
  // nothing.
  if (!read || text.size() > maxBytes || !Parse(text, entries)) entries.clear();
  return entries;
}

void SaveHeaderFileLater(std::string path, std::vector<THeaderFileEntry> entries) {
  TWriter::Get().Later(std::move(path), std::move(entries));
}

void WaitForHeaderFiles() { TWriter::Get().Wait(); }

}  // namespace pelmar
