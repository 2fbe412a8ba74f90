// The text of a message for FETCH and SEARCH: see imapsource.h.
#include "imapd/imapsource.h"

#include <fcntl.h>
#include <unistd.h>

#include "mime/headerfield.h"
#include "mime/imapbody.h"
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

TMessageSource::TMessageSource(const TOneBox& box, const TFolderMessage& message,
                               THeaderCache* cache)
    : box_(box), message_(message), cache_(cache) {}

const std::string& TMessageSource::Path() {
  if (path_.empty()) path_ = box_.MfPath(message_.Base);
  return path_;
}

bool TMessageSource::LoadHeader() {
  if (header_ || missing_) return header_ != nullptr;
  if (cache_) header_ = cache_->Find(message_);
  if (header_) return true;
  if (text_) {
    // The whole text is at hand: its header is the same octets.
    const size_t length = ParseHeader(*text_, 0, text_->size()).length;
    header_ = ParsedHeader(text_->substr(0, length), cache_ != nullptr);
  } else {
    std::string stored;
    if (!ReadStoredHeader(Path(), stored)) {
      missing_ = true;
      return false;
    }
    header_ = ParsedHeader(PlainText(stored), cache_ != nullptr);
  }
  if (cache_) cache_->Keep(message_, header_);
  return true;
}

std::string_view TMessageSource::Header() {
  if (LoadHeader()) return header_->Text;
  return {};
}

bool TMessageSource::HeaderHolds(std::string_view name, const TTextMatcher& m) {
  if (!LoadHeader()) return false;
  if (std::optional<bool> held = header_->Holds(name, m)) return *held;
  return HeaderContains(header_->Part(), name, m);
}

std::string_view TMessageSource::Envelope() {
  static const std::string kNone = ImapEnvelope(std::vector<TMimeField>{});
  if (!LoadHeader()) return kNone;
  return header_->Envelope();
}

const TMimePart& TMessageSource::HeaderPart() {
  static const TMimePart kNone;
  return LoadHeader() ? header_->Part() : kNone;
}

std::string_view TMessageSource::Text() {
  if (!text_) {
    std::string stored;
    if (missing_ || !ReadWholeFile(Path(), stored)) {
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
