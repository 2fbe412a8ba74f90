// `THeaderCache`: the headers of a folder's messages, kept in memory while
// sessions have the folder selected, so that SEARCH over header keys, SORT
// and FETCH of ENVELOPE or header fields open no message file again. A
// stored message never changes, so an entry stays right as long as its UID
// names it; the base name and the size are checked as well.
//
// The sessions of one folder (by its directory) share one cache. The
// caches of the kRecentFolders folders selected last stay after their
// sessions end (a client that logs in anew for each check finds its
// headers); any other is freed when the last session lets it go. A cache
// that would grow beyond kMaxBytes is emptied first; while all caches
// together hold kMaxTotalBytes, headers are read from their files each time.
//
// A cache made anew starts from the folder's cache file (headerfile.h);
// after a command that added to it, its entries of the folder's current
// messages are written back there, off the session's thread.
//
//   ParsedHeader(text, fold, envelope): a header (with the empty line that
//     ends it) and its fields, as the cache holds them; with `fold` also
//     the folded values of kFoldedFields.
//   For(dir): the cache of the folder in `dir`.
//   Find(message): its cached header, or null.
//   Keep(message, header): keeps the message's header.
//   Save(state): writes the cache file when headers were kept since the
//     last save; only entries of the messages `state` has now go there.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mime/mimeparser.h"
#include "mime/textsearch.h"

namespace pelmar {

struct TFolderMessage;
class TFolderState;

struct TCachedHeader {
  // A known ENVELOPE (from the cache file) is taken as it is; with `fold`
  // the fields SEARCH's own header keys look at are kept folded.
  TCachedHeader(std::string text, bool fold, std::string envelope = {});

  const std::string Text;

  // Its fields and length, no body: parsed at the first use, so that a
  // header taken from the cache file costs nothing until it is asked for
  // more than its ENVELOPE.
  const TMimePart& Part() const;
  // Whether a field of that name holds the needle; none when the name is
  // not among the folded ones.
  std::optional<bool> Holds(std::string_view name, const TTextMatcher& m) const;
  // The message's ENVELOPE, made at its first use.
  const std::string& Envelope() const;

 private:
  void Parse() const;

  const bool fold_;
  mutable std::once_flag parseOnce_;
  mutable TMimePart part_;
  // The folded fields, decoded and case-folded once: the field's index and
  // its folded text.
  mutable std::vector<std::pair<size_t, std::string>> folded_;
  mutable std::once_flag envelopeOnce_;
  mutable std::string envelope_;
};

// The names of the fields a cached header keeps folded.
constexpr const char* kFoldedFields[] = {"From", "To", "Cc", "Bcc", "Subject"};

std::shared_ptr<const TCachedHeader> ParsedHeader(std::string text, bool fold,
                                                  std::string envelope = {});

class THeaderCache {
 public:
  static constexpr size_t kMaxBytes = 64u << 20;
  static constexpr size_t kMaxTotalBytes = 128u << 20;
  static constexpr size_t kRecentFolders = 8;

  static std::shared_ptr<THeaderCache> For(const std::string& dir);
  ~THeaderCache();

  std::shared_ptr<const TCachedHeader> Find(const TFolderMessage& message);
  void Keep(const TFolderMessage& message, std::shared_ptr<const TCachedHeader> header);
  void Save(TFolderState& state);

 private:
  struct TEntry {
    std::string Base;
    uint64_t Size;
    std::shared_ptr<const TCachedHeader> Header;
  };

  // Takes in the entries of the cache file.
  void Load();
  // Adds an entry within the bounds (the lock held).
  void KeepLocked(uint32_t uid, std::string base, uint64_t size,
                  std::shared_ptr<const TCachedHeader> header);

  std::string dir_;
  std::mutex lock_;
  bool unsaved_ = false;
  std::unordered_map<uint32_t, TEntry> entries_;
  size_t bytes_ = 0;
  static std::atomic<size_t> total_;
};

}  // namespace pelmar
