// `TFolderState`: what a folder's messages carry beyond their files: a
// unique identifier (UID) that never changes and is never given out twice
// while the UID validity stays, the flags and keywords a client set, a
// modification sequence that grows with every change, the size of the
// plain text and the arrival time.
//
// The state is kept in "IMAPSTATE" in the box directory (a name the box's
// listings pass over), a journal of lines, each ended by LF and closed by a
// checksum of the line:
//   "V validity uidnext highestmodseq"   first line
//   "M uid modseq size arrived flags base [keyword ...]"  a message, as
//       it is from now on (a later line of the same UID replaces it)
//   "X uid modseq"                        the message left the folder
// Changes are appended and synced before they are reported; a line torn
// by a crash at the end is dropped. When the journal holds many more lines
// than messages it is written anew under a temporary name, synced and
// renamed over the old one. A file that is missing, or damaged anywhere but
// in its last line, is rebuilt from the box's messages with a new UID
// validity (their flags are lost then).
//
// The messages of the box are found through its listing (ready messages
// only): Sync gives each new one the next UID (in the order of their base
// names, which is the order they were stored) and drops those whose files
// are gone. The state is shared by every session of the process; each
// reads consistent views (View), which changes never alter.
//
//   Sync(): brings the state up to date with the box; false when the state
//     could not be written (nothing new is then reported).
//   View(): the messages by ascending UID, as of the last change.
//   Store(uids, change): changes the flags of those messages (a UID not in
//     the state is passed over); the modseq of each changed one is raised.
//     `unchangedSince` leaves out (into `failed`) messages changed after it.
//   Forget(uids): the messages have left the folder (their files are gone).
//   MarkSeen(base): a message read elsewhere (POP3 RETR) gets \Seen.
//   Preset(base, flags, keywords): flags for a message stored into the box
//     and not yet seen by Sync (APPEND, COPY).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace pelmar {

class TOneBox;
class TStoreIo;

// The system flags of a message, as bits.
enum TSystemFlag : unsigned {
  kFlagSeen = 1,
  kFlagAnswered = 2,
  kFlagFlagged = 4,
  kFlagDeleted = 8,
  kFlagDraft = 16,
};

struct TFolderMessage {
  uint32_t Uid = 0;
  uint64_t ModSeq = 0;
  unsigned Flags = 0;
  std::vector<std::string> Keywords;  // sorted
  uint64_t Size = 0;                  // of the plain text
  int64_t Arrived = 0;                // seconds since 1970
  std::string Base;
};
using TFolderView = std::vector<TFolderMessage>;

struct TFlagChange {
  enum class TMode { kReplace, kAdd, kRemove };
  TMode Mode = TMode::kReplace;
  unsigned Flags = 0;
  std::vector<std::string> Keywords;
};

class TFolderState {
 public:
  static constexpr const char* kFileName = "IMAPSTATE";
  // Keywords one message may carry, and the longest one.
  static constexpr size_t kMaxKeywords = 64;
  static constexpr size_t kMaxKeywordLength = 128;

  TFolderState(TOneBox& box, TStoreIo* io);

  bool Sync();
  std::shared_ptr<const TFolderView> View();
  uint32_t UidValidity();
  uint32_t UidNext();
  uint64_t HighestModSeq();

  bool Store(const std::vector<uint32_t>& uids, const TFlagChange& change,
             uint64_t unchangedSince = UINT64_MAX, std::vector<uint32_t>* failed = nullptr);
  bool Forget(const std::vector<uint32_t>& uids);
  bool MarkSeen(const std::string& base);
  // The UID of a message by its base name (after Sync), 0 when it has none.
  uint32_t UidOf(const std::string& base);
  void Preset(const std::string& base, unsigned flags, std::vector<std::string> keywords);

 private:
  // Loads the file at the first use; rebuilds what can't be read.
  void LoadLocked();
  bool ParseLocked(const std::string& text, size_t& goodLength);
  bool SyncLocked();
  // Appends the lines and syncs them, then `apply` takes them into the
  // state in memory (before a rewrite of the journal reads it).
  bool Append(const std::string& lines, const std::function<void()>& apply);
  bool Rewrite();
  std::string MessageLine(const TFolderMessage& m) const;
  std::string HeadLine() const;
  uint64_t PlainSizeOf(const std::string& base) const;
  void Publish();

  TOneBox& box_;
  TStoreIo* io_;
  std::string path_;
  std::mutex lock_;
  bool loaded_ = false;
  uint32_t validity_ = 0;
  uint32_t uidNext_ = 1;
  uint64_t modSeq_ = 1;
  std::map<uint32_t, TFolderMessage> messages_;
  std::map<std::string, uint32_t, std::less<>> byBase_;
  struct TPreset {
    unsigned Flags;
    std::vector<std::string> Keywords;
  };
  std::map<std::string, TPreset, std::less<>> presets_;
  size_t lines_ = 0;         // lines in the journal
  uint64_t generation_ = 0;  // of the box at the last sync
  bool synced_ = false;
  std::shared_ptr<const TFolderView> view_;
};

// Keywords in their stored order, without duplicates (compared ignoring case).
void NormalizeKeywords(std::vector<std::string>& keywords);

}  // namespace pelmar
