// The headers of the selected folders in memory: see headercache.h.
#include "imapd/headercache.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>

#include "imapd/headerfile.h"
#include "mime/encodedword.h"
#include "mime/headerfield.h"
#include "mime/imapbody.h"
#include "store/folderstate.h"

namespace pelmar {

namespace {

// What an entry holds on the heap, roughly, told from its text before it
// is parsed: the text, the fields' copies of their names and values, the
// folded values and the ENVELOPE (none longer than the text, give or take),
// and for each line a field with its folded copy.
size_t Footprint(const TCachedHeader& header) {
  const size_t lines =
      static_cast<size_t>(std::count(header.Text.begin(), header.Text.end(), '\n'));
  // Depends only on Text, which is const, so an entry gives the same figure when it is taken out
  // as when it was added; bytes_ and total_ rely on that.
  return sizeof(TCachedHeader) + 64 + 4 * header.Text.size() +
         lines * (sizeof(TMimeField) + sizeof(std::pair<size_t, std::string>));
}

bool IsFolded(std::string_view name) {
  return std::any_of(std::begin(kFoldedFields), std::end(kFoldedFields),
                     [&](const char* folded) { return NameIs(name, folded); });
}

}  // namespace

TCachedHeader::TCachedHeader(std::string text, bool fold, std::string envelope)
    : Text(std::move(text)), fold_(fold) {
  // Using up the once flag here makes Envelope() return this text without parsing. An empty one
  // leaves the flag unset, and the ENVELOPE is then built from the fields at its first use.
  if (!envelope.empty()) std::call_once(envelopeOnce_, [&] { envelope_ = std::move(envelope); });
}

// Runs once, through parseOnce_. The entries of folded_ are indexes into part_.fields, so the
// fields must be in place first and must not change afterwards.
void TCachedHeader::Parse() const {
  THeader parsed = ParseHeader(Text, 0, Text.size());
  part_.fields = std::move(parsed.fields);
  part_.headerLength = parsed.length;
  part_.bodyOffset = parsed.length;
  if (!fold_) return;
  for (size_t i = 0; i < part_.fields.size(); ++i)
    if (IsFolded(part_.fields[i].name))
      folded_.emplace_back(i, FoldCase(DecodeHeaderText(part_.fields[i].value)));
}

const TMimePart& TCachedHeader::Part() const {
  std::call_once(parseOnce_, [this] { Parse(); });
  return part_;
}

// No value means that the caller has to look at the field itself, while false is a definite
// answer. Part() comes before the loop because parsing is what fills folded_. With two To fields,
// either one may match.
std::optional<bool> TCachedHeader::Holds(std::string_view name, const TTextMatcher& m) const {
  if (!fold_ || !IsFolded(name)) return std::nullopt;
  const TMimePart& part = Part();
  for (const auto& [index, text] : folded_)
    if (NameIs(part.fields[index].name, name) && m.MatchesFolded(text)) return true;
  return false;
}

const std::string& TCachedHeader::Envelope() const {
  // Part() uses a once flag of its own, so the nested call can't wait for itself.
  std::call_once(envelopeOnce_, [this] { envelope_ = ImapEnvelope(Part().fields); });
  return envelope_;
}

std::shared_ptr<const TCachedHeader> ParsedHeader(std::string text, bool fold,
                                                  std::string envelope) {
  return std::make_shared<const TCachedHeader>(std::move(text), fold, std::move(envelope));
}

std::atomic<size_t> THeaderCache::total_{0};

std::shared_ptr<THeaderCache> THeaderCache::For(const std::string& dir) {
  static std::mutex registryLock;
  static std::map<std::string, std::weak_ptr<THeaderCache>, std::less<>> registry;
  static std::deque<std::shared_ptr<THeaderCache>> recent;  // most recent first
  std::lock_guard<std::mutex> guard(registryLock);
  // The registry holds weak pointers and `recent` the strong ones, so a cache lives as long as a
  // session or `recent` holds it. A new slot and an expired one both give null here, and both lead
  // to a fresh load.
  std::weak_ptr<THeaderCache>& slot = registry[dir];
  std::shared_ptr<THeaderCache> cache = slot.lock();
  if (!cache) {
    cache = std::make_shared<THeaderCache>();
    cache->dir_ = dir;
    cache->Load();
    slot = cache;
  }
  // Taken out before it goes to the front, so a folder stands in the list once. A ninth folder
  // pushes out the one selected longest ago.
  std::erase(recent, cache);
  recent.push_front(cache);
  if (recent.size() > kRecentFolders) recent.pop_back();
  // Comes after pop_back, so that the slot of a cache freed just now goes too. The slot of `dir`
  // stays, since `cache` still holds its object.
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  return cache;
}

THeaderCache::~THeaderCache() { total_ -= bytes_; }

std::shared_ptr<const TCachedHeader> THeaderCache::Find(const TFolderMessage& message) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(message.Uid);
  if (it == entries_.end() || it->second.Base != message.Base || it->second.Size != message.Size)
    return nullptr;
  return it->second.Header;
}

void THeaderCache::Keep(const TFolderMessage& message,
                        std::shared_ptr<const TCachedHeader> header) {
  std::lock_guard<std::mutex> guard(lock_);
  // Load calls KeepLocked directly instead of Keep, so entries that came from the file don't count
  // as unsaved.
  KeepLocked(message.Uid, message.Base, message.Size, std::move(header));
  unsaved_ = true;
}

void THeaderCache::KeepLocked(uint32_t uid, std::string base, uint64_t size,
                              std::shared_ptr<const TCachedHeader> header) {
  const size_t bytes = Footprint(*header);
  // A full cache starts over: what it holds may be of messages long gone.
  if (bytes_ + bytes > kMaxBytes) {
    // The share of this cache leaves the total before bytes_ is zeroed. With 63 MiB held and 2 MiB
    // to add, everything goes and only the new 2 MiB are counted.
    total_ -= bytes_;
    bytes_ = 0;
    entries_.clear();
  }
  if (total_ + bytes > kMaxTotalBytes) return;
  // A UID not seen before gets an entry with a null Header. A header already there is being
  // replaced, so its bytes are taken off before the new ones are added.
  TEntry& entry = entries_[uid];
  if (entry.Header) {
    bytes_ -= Footprint(*entry.Header);
    total_ -= Footprint(*entry.Header);
  }
  entry = TEntry{std::move(base), size, std::move(header)};
  bytes_ += bytes;
  total_ += bytes;
}

// Under the registry's lock: a second session selecting the folder
// meanwhile waits for these entries rather than reading the files.
void THeaderCache::Load() {
  for (TStoredHeader& stored : ReadHeaderFile(dir_ + kHeaderFileName, kMaxBytes)) {
    std::shared_ptr<const TCachedHeader> header =
        ParsedHeader(std::move(stored.Text), true, std::move(stored.Envelope));
    std::lock_guard<std::mutex> guard(lock_);
    // Stops before KeepLocked would find the cache full and empty it, which would throw away all
    // that was loaded so far.
    if (bytes_ + Footprint(*header) > kMaxBytes) break;
    KeepLocked(stored.Uid, std::move(stored.Base), stored.Size, std::move(header));
  }
}

void THeaderCache::Save(TFolderState& state) {
  std::vector<THeaderFileEntry> kept;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!unsaved_) return;
    // Cleared before the view is taken: a header kept from here on sets the flag again, so a later
    // Save writes it even if this one misses it.
    unsaved_ = false;
  }
  const std::shared_ptr<const TFolderView> view = state.View();
  {
    std::lock_guard<std::mutex> guard(lock_);
    kept.reserve(entries_.size());
    for (const TFolderMessage& message : *view) {
      auto it = entries_.find(message.Uid);
      // The same test as in Find, so an entry whose UID now names other contents stays out of the
      // file. Only the pointer to the header is copied, not its text.
      if (it != entries_.end() && it->second.Base == message.Base &&
          it->second.Size == message.Size)
        kept.push_back({message.Uid, message.Size, message.Base, it->second.Header});
    }
  }
  SaveHeaderFileLater(dir_ + kHeaderFileName, std::move(kept));
}

}  // namespace pelmar
