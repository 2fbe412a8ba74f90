// The text of a message for FETCH and SEARCH: see imapsource.h.
#include "imapd/imapsource.h"

#include <fcntl.h>
#include <unistd.h>

#include "mime/headerfield.h"
#include "store/folderstate.h"
#include "store/mailbox.h"
#include "store/storedtext.h"
#include "store/storefile.h"

namespace pelmar {

namespace {

constexpr size_t kChunk = 16 * 1024;

// The end of the stored header: just after its empty line, or npos.
size_t StoredHeaderEnd(std::string_view stored, size_t from) {
  for (size_t at = from; at < stored.size(); ++at) {
    if (at != 0 && stored[at - 1] != '\n') continue;
    if (stored.substr(at, 1) == "\n") return at + 1;
    if (stored.substr(at, 2) == "\r\n") return at + 2;
  }
  return std::string_view::npos;
}

// The stored text up to the end of its header, read in chunks.
bool ReadStoredHeader(const std::string& path, std::string& stored) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  stored.clear();
  bool ok = true;
  while (true) {
    const size_t before = stored.size();
    stored.resize(before + kChunk);
    const ssize_t n = ::read(fd, stored.data() + before, kChunk);
    if (n < 0) {
      ok = false;
      break;
    }
    stored.resize(before + static_cast<size_t>(n));
    if (n == 0) break;
    // An empty line may begin in the last byte of the chunk before.
    const size_t end = StoredHeaderEnd(stored, before == 0 ? 0 : before - 1);
    if (end != std::string_view::npos) {
      stored.resize(end);
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

TMessageSource::TMessageSource(const TOneBox& box, const TFolderMessage& message) {
  missing_ = !box.MailPath(message.Base, path_);
}

std::string_view TMessageSource::Header() {
  if (text_) return std::string_view(*text_).substr(0, HeaderPart().headerLength);
  if (!header_) {
    std::string stored;
    if (missing_ || !ReadStoredHeader(path_, stored)) {
      missing_ = true;
      stored.clear();
    }
    header_ = PlainText(stored);
  }
  return *header_;
}

const TMimePart& TMessageSource::HeaderPart() {
  if (!headerPart_) {
    const std::string_view text = text_ ? std::string_view(*text_) : Header();
    THeader header = ParseHeader(text, 0, text.size());
    TMimePart part;
    part.fields = std::move(header.fields);
    part.headerLength = header.length;
    part.bodyOffset = header.length;
    headerPart_ = std::move(part);
  }
  return *headerPart_;
}

std::string_view TMessageSource::Text() {
  if (!text_) {
    std::string stored;
    if (missing_ || !ReadWholeFile(path_, stored)) {
      missing_ = true;
      stored.clear();
    }
    text_ = PlainText(stored);
  }
  return *text_;
}

const TMimePart& TMessageSource::Structure() {
  if (!structure_) structure_ = ParseMessage(Text());
  return *structure_;
}

}  // namespace pelmar
