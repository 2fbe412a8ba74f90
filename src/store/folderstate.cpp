// The UIDs, flags and modification sequences of a folder: see folderstate.h.
#include "store/folderstate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "foundation/asciicase.h"
#include "foundation/format.h"
#include "store/mailbox.h"
#include "store/storedtext.h"
#include "store/storefd.h"
#include "store/storefile.h"
#include "store/storeio.h"

namespace pelmar {

namespace {

// A journal that holds this many lines more than twice its messages is
// written anew.
constexpr size_t kSlackLines = 256;

// 32-bit FNV-1a, with the multiplication wrapping modulo 2^32. It detects torn or damaged lines;
// changing it would make every existing journal fail to load.
uint32_t Checksum(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  return hash;
}

// Appends " #", eight hex digits and LF. The checksum covers the body alone, without the blank
// before the mark.
std::string Sealed(const std::string& body) {
  char sum[16];
  std::snprintf(sum, sizeof sum, " #%08x\n", Checksum(body));
  return body + sum;
}

// The body of a sealed line whose checksum holds, or false.
bool Unseal(std::string_view line, std::string_view& body) {
  // Searched from the end because a keyword may itself begin with '#'. The seal is 10 characters
  // long here, " #" and eight digits, as the caller has already cut off the LF.
  size_t mark = line.rfind(" #");
  if (mark == std::string_view::npos || line.size() - mark != 10) return false;
  body = line.substr(0, mark);
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08x", Checksum(body));
  return line.substr(mark + 2) == sum;
}

// The position of a letter is the bit number of its flag in TSystemFlag, and the letters are
// stored in journals: reordering them would change the meaning of saved flags.
constexpr const char* kFlagLetters = "SAFDT";  // seen answered flagged deleted draft

// Flags 5 (1 + 4) give "SF". No flags give "-", because an empty field would make the reader take
// the base name for the flags.
std::string FlagText(unsigned flags) {
  std::string text;
  for (int i = 0; i < 5; ++i)
    if (flags & (1u << i)) text += kFlagLetters[i];
  return text.empty() ? "-" : text;
}

// The reverse of FlagText; "-" and unknown letters add no bit. The test for 0 is needed because
// strchr also finds the terminating NUL of the letters.
unsigned ParseFlagText(std::string_view text) {
  unsigned flags = 0;
  for (char c : text)
    if (const char* at = std::strchr(kFlagLetters, c); at != nullptr && c != 0)
      flags |= 1u << (at - kFlagLetters);
  return flags;
}

}  // namespace

// The first spelling of a keyword wins, and new ones beyond kMaxKeywords are dropped before
// sorting, so the order given decides which stay. The sorted result lets Apply compare two lists
// directly.
void NormalizeKeywords(std::vector<std::string>& keywords) {
  std::vector<std::string> kept;
  for (std::string& k : keywords) {
    bool seen =
        std::any_of(kept.begin(), kept.end(), [&](const auto& o) { return SameAscii(o, k); });
    if (!seen && kept.size() < TFolderState::kMaxKeywords) kept.push_back(std::move(k));
  }
  std::sort(kept.begin(), kept.end());
  keywords = std::move(kept);
}

TFolderState::TFolderState(TOneBox& box, TStoreIo* io)
    : box_(box), io_(io), path_(box.Dir() + kFileName) {}

// ---- The journal ----

std::string TFolderState::HeadLine() const {
  return Sealed(
      Format("V %u %u %llu", validity_, uidNext_, static_cast<unsigned long long>(modSeq_)));
}

// Fields are separated by blanks and read back with >>, so neither the base nor a keyword may
// contain white space.
std::string TFolderState::MessageLine(const TFolderMessage& m) const {
  std::string body =
      Format("M %u %llu %llu %lld %s %s", m.Uid, static_cast<unsigned long long>(m.ModSeq),
             static_cast<unsigned long long>(m.Size), static_cast<long long>(m.Arrived),
             FlagText(m.Flags).c_str(), m.Base.c_str());
  for (const std::string& k : m.Keywords) body += " " + k;
  return Sealed(body);
}

// Replays the journal line by line into the maps. `goodLength` ends just after the last line
// taken, which is where LoadLocked cuts the file. On false the maps may be partly filled, and the
// caller has to clear them.
bool TFolderState::ParseLocked(const std::string& text, size_t& goodLength) {
  goodLength = 0;
  size_t at = 0;
  bool head = false;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    std::string_view body;
    const bool whole = lf != std::string::npos;
    std::string_view line(text.data() + at, (whole ? lf : text.size()) - at);
    if (!whole || !Unseal(line, body)) {
      // Only the last line may be torn.
      return head && (!whole || lf + 1 == text.size());
    }
    std::istringstream in{std::string(body)};
    std::string kind;
    in >> kind;
    if (!head) {
      // Validity 0 is refused, as LoadLocked relies on 0 for "none known yet".
      if (kind != "V" || !(in >> validity_ >> uidNext_ >> modSeq_) || validity_ == 0) return false;
      head = true;
    } else if (kind == "M") {
      TFolderMessage m;
      std::string flags;
      if (!(in >> m.Uid >> m.ModSeq >> m.Size >> m.Arrived >> flags >> m.Base) || m.Uid == 0)
        return false;
      m.Flags = ParseFlagText(flags);
      for (std::string k; in >> k;) m.Keywords.push_back(k);
      auto old = messages_.find(m.Uid);
      // The old base goes before the new one is entered: both are usually the same, and the other
      // order would erase the fresh entry.
      if (old != messages_.end()) byBase_.erase(old->second.Base);
      byBase_[m.Base] = m.Uid;
      // The head is written only by Rewrite, so later lines move the counters on: a head with
      // uidnext 5 followed by a message with UID 5 gives 6.
      uidNext_ = std::max(uidNext_, m.Uid + 1);
      modSeq_ = std::max(modSeq_, m.ModSeq);
      messages_[m.Uid] = std::move(m);
    } else if (kind == "X") {
      uint32_t uid;
      uint64_t modseq;
      if (!(in >> uid >> modseq)) return false;
      auto old = messages_.find(uid);
      if (old != messages_.end()) {
        byBase_.erase(old->second.Base);
        messages_.erase(old);
      }
      // A removed message still counts here, so its UID is not given out again after a restart.
      uidNext_ = std::max(uidNext_, uid + 1);
      modSeq_ = std::max(modSeq_, modseq);
    } else {
      return false;
    }
    ++lines_;
    at = lf + 1;
    goodLength = at;
  }
  return head;
}

void TFolderState::LoadLocked() {
  if (loaded_) return;
  loaded_ = true;
  std::string text;
  size_t good = 0;
  const bool exists = ReadWholeFile(path_, text);
  if (exists && ParseLocked(text, good)) {
    // A torn last line goes before anything is appended.
    if (good < text.size()) ::truncate(path_.c_str(), static_cast<off_t>(good));
    return;
  }
  // Missing or damaged: a new validity, above the old one where it is known.
  const uint32_t old = validity_;
  // A failed parse may have filled these with the lines before the damage.
  messages_.clear();
  byBase_.clear();
  lines_ = 0;
  uidNext_ = 1;
  modSeq_ = 1;
  // The current time, or one more than the old validity if that is greater, as when the clock was
  // set back: with 1700000000 known, an earlier clock gives 1700000001.
  validity_ = std::max<uint32_t>(static_cast<uint32_t>(std::time(nullptr)), old + 1);
  io_->MakeDirs(box_.Dir());
  Rewrite();
}

// `apply` runs after the sync has succeeded, so the state in memory shows no change that a crash
// could still take back. On false it has not run and the state is as before.
bool TFolderState::Append(const std::string& lines, const std::function<void()>& apply) {
  TStoreFd fd(io_, io_->Open(path_, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd || !io_->WriteAll(fd.Get(), lines.data(), lines.size()) || io_->Fdatasync(fd.Get()) != 0)
    return false;
  lines_ += static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  // The journal is written anew from the state with these lines in it.
  apply();
  // With 100 messages the journal is rewritten once it exceeds 456 lines. The result is not
  // needed: the lines are already synced in the old journal if the new one can't be made.
  if (lines_ > 2 * messages_.size() + kSlackLines) Rewrite();
  return true;
}

// The new file is synced before the rename and the directory after it, so a crash leaves either
// the whole old journal or the whole new one under the name.
bool TFolderState::Rewrite() {
  std::string text = HeadLine();
  for (const auto& [uid, m] : messages_) text += MessageLine(m);
  const std::string temp = path_ + ".new";
  {
    // O_TRUNC clears what an interrupted rewrite may have left under this name.
    TStoreFd fd(io_, io_->Open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || !io_->WriteAll(fd.Get(), text.data(), text.size()) || io_->Fsync(fd.Get()) != 0) {
      io_->Unlink(temp);
      return false;
    }
  }
  if (io_->Rename(temp, path_) != 0 || !io_->SyncDir(box_.Dir())) return false;
  // One head line and one line for each message.
  lines_ = 1 + messages_.size();
  return true;
}

// ---- Changes ----

uint64_t TFolderState::PlainSizeOf(const std::string& base) const {
  // Reads the whole mail, so SyncLocked calls it just for messages without a UID; later the size
  // comes from the journal. A text that can't be read counts as 0.
  std::string path, text;
  if (!box_.MailPath(base, path) || !ReadWholeFile(path, text)) return 0;
  return PlainText(text).size();
}

// Builds a new list instead of changing the current one, since sessions may still hold that. The
// map's order gives ascending UIDs.
void TFolderState::Publish() {
  auto view = std::make_shared<TFolderView>();
  view->reserve(messages_.size());
  for (const auto& [uid, m] : messages_) view->push_back(m);
  view_ = std::move(view);
}

bool TFolderState::SyncLocked() {
  LoadLocked();
  // Taken before the listing: a change made while the box is listed then leaves a different
  // generation, and the next Sync looks again.
  const uint64_t generation = box_.Generation();
  if (synced_ && generation == generation_) return true;
  std::vector<TMList> ready;
  box_.GetMList(ready, false, INT_MAX);
  std::set<std::string, std::less<>> present;
  std::string lines;
  std::vector<TFolderMessage> added;
  // All additions and removals found by one sync share this number.
  const uint64_t modseq = modSeq_ + 1;
  for (const TMList& entry : ready) {
    present.insert(entry.Base);
    if (byBase_.count(entry.Base)) continue;
    TFolderMessage m;
    // `uidNext_` itself moves only in the callback, so a failed append uses up no UID. With
    // uidNext_ 10, three new messages get 10, 11 and 12, and the callback leaves 13.
    m.Uid = uidNext_ + static_cast<uint32_t>(added.size());
    m.ModSeq = modseq;
    m.Base = entry.Base;
    m.Arrived = static_cast<int64_t>(entry.Df.ArriveTime);
    m.Size = PlainSizeOf(entry.Base);
    // Preset flags go into the message's first line, so no view shows it without them.
    if (auto preset = presets_.find(entry.Base); preset != presets_.end()) {
      m.Flags = preset->second.Flags;
      m.Keywords = preset->second.Keywords;
      presets_.erase(preset);
    }
    lines += MessageLine(m);
    added.push_back(std::move(m));
  }
  std::vector<uint32_t> gone;
  // Only collected here: the messages must stay in the state until their "X" lines are synced.
  for (const auto& [uid, m] : messages_)
    if (!present.count(m.Base)) gone.push_back(uid);
  for (uint32_t uid : gone)
    lines += Sealed(Format("X %u %llu", uid, static_cast<unsigned long long>(modseq)));
  if (!lines.empty() && !Append(lines, [&] {
        modSeq_ = modseq;
        for (uint32_t uid : gone) {
          // The base is read from the message, so this has to come before the message is erased.
          byBase_.erase(messages_[uid].Base);
          messages_.erase(uid);
        }
        for (TFolderMessage& m : added) {
          uidNext_ = m.Uid + 1;
          byBase_[m.Base] = m.Uid;
          messages_[m.Uid] = std::move(m);
        }
      }))
    return false;
  // Reached only when nothing had to be written or the append succeeded; after a failure the old
  // value makes the next Sync try again.
  generation_ = generation;
  // The first sync publishes even without changes, since messages loaded from the journal are in
  // no view yet.
  if (!lines.empty() || !synced_ || !view_) Publish();
  synced_ = true;
  return true;
}

bool TFolderState::Sync() {
  std::lock_guard guard(lock_);
  return SyncLocked();
}

// Brings the box up to date only when there is no view yet; later callers need Sync for that. If
// that sync fails, the state as loaded is published, so the result is not null.
std::shared_ptr<const TFolderView> TFolderState::View() {
  std::lock_guard guard(lock_);
  if (!view_) SyncLocked();
  if (!view_) Publish();
  return view_;
}

uint32_t TFolderState::UidValidity() {
  std::lock_guard guard(lock_);
  LoadLocked();
  return validity_;
}

// The value as of the last sync; mail that arrived in the box since then is not counted.
uint32_t TFolderState::UidNext() {
  std::lock_guard guard(lock_);
  LoadLocked();
  return uidNext_;
}

uint64_t TFolderState::HighestModSeq() {
  std::lock_guard guard(lock_);
  LoadLocked();
  return modSeq_;
}

namespace {

// Returns whether the message really differs afterwards. Adding a flag it already has, or
// replacing its keywords by the same ones in another order, is no change.
bool Apply(TFolderMessage& m, const TFlagChange& change) {
  const unsigned flags = m.Flags;
  const std::vector<std::string> keywords = m.Keywords;
  auto has = [&](const std::string& k) {
    return std::any_of(m.Keywords.begin(), m.Keywords.end(),
                       [&](const std::string& o) { return SameAscii(o, k); });
  };
  switch (change.Mode) {
    case TFlagChange::TMode::kReplace:
      m.Flags = change.Flags;
      m.Keywords = change.Keywords;
      break;
    case TFlagChange::TMode::kAdd:
      m.Flags |= change.Flags;
      for (const std::string& k : change.Keywords)
        if (!has(k)) m.Keywords.push_back(k);
      break;
    case TFlagChange::TMode::kRemove:
      // Flags 3 (seen, answered) with 1 removed leave 2.
      m.Flags &= ~change.Flags;
      std::erase_if(m.Keywords, [&](const std::string& k) {
        return std::any_of(change.Keywords.begin(), change.Keywords.end(),
                           [&](const std::string& o) { return SameAscii(o, k); });
      });
      break;
  }
  NormalizeKeywords(m.Keywords);
  return m.Flags != flags || m.Keywords != keywords;
}

}  // namespace

// False means that the state could not be synced or written. Messages left out through
// `unchangedSince` do not make it false; they are found in `failed` alone.
bool TFolderState::Store(const std::vector<uint32_t>& uids, const TFlagChange& change,
                         uint64_t unchangedSince, std::vector<uint32_t>* failed) {
  std::lock_guard guard(lock_);
  if (!SyncLocked()) return false;
  const uint64_t modseq = modSeq_ + 1;
  std::vector<TFolderMessage> changed;
  for (uint32_t uid : uids) {
    auto found = messages_.find(uid);
    if (found == messages_.end()) continue;
    // A message with modseq 12 is refused for `unchangedSince` 10 but not for 12. The default, the
    // largest value, refuses none.
    if (found->second.ModSeq > unchangedSince) {
      if (failed) failed->push_back(uid);
      continue;
    }
    // Works on a copy, so the state stays untouched if the append fails.
    TFolderMessage m = found->second;
    // An unchanged message keeps its modseq and adds no line, so clients are not told of a change
    // that was none.
    if (!Apply(m, change)) continue;
    m.ModSeq = modseq;
    changed.push_back(std::move(m));
  }
  if (changed.empty()) return true;
  std::string lines;
  for (const TFolderMessage& m : changed) lines += MessageLine(m);
  if (!Append(lines, [&] {
        modSeq_ = modseq;
        for (TFolderMessage& m : changed) messages_[m.Uid] = std::move(m);
      }))
    return false;
  Publish();
  return true;
}

// Works from the state without listing the box. A UID given twice writes two "X" lines, which the
// callback and the replay both accept.
bool TFolderState::Forget(const std::vector<uint32_t>& uids) {
  std::lock_guard guard(lock_);
  LoadLocked();
  const uint64_t modseq = modSeq_ + 1;
  std::string lines;
  for (uint32_t uid : uids)
    if (messages_.count(uid))
      lines += Sealed(Format("X %u %llu", uid, static_cast<unsigned long long>(modseq)));
  if (lines.empty()) return true;
  if (!Append(lines, [&] {
        modSeq_ = modseq;
        for (uint32_t uid : uids) {
          auto found = messages_.find(uid);
          if (found == messages_.end()) continue;
          byBase_.erase(found->second.Base);
          messages_.erase(found);
        }
      }))
    return false;
  Publish();
  return true;
}

bool TFolderState::MarkSeen(const std::string& base) {
  uint32_t uid = 0;
  {
    // The lock is held in this block only: Store takes the same mutex, which is not recursive. A
    // message that leaves in between is passed over there.
    std::lock_guard guard(lock_);
    if (!SyncLocked()) return false;
    auto found = byBase_.find(base);
    if (found == byBase_.end()) return false;
    uid = found->second;
  }
  TFlagChange change;
  change.Mode = TFlagChange::TMode::kAdd;
  change.Flags = kFlagSeen;
  return Store({uid}, change);
}

// Loads nothing, so it gives 0 for every base until the state has been loaded.
uint32_t TFolderState::UidOf(const std::string& base) {
  std::lock_guard guard(lock_);
  auto found = byBase_.find(base);
  return found == byBase_.end() ? 0 : found->second;
}

// Kept in memory until SyncLocked meets the base as a new message, so it must be called before the
// message becomes ready; a base that already has a UID does not take it up. A second call for the
// same base replaces the first.
void TFolderState::Preset(const std::string& base, unsigned flags,
                          std::vector<std::string> keywords) {
  std::lock_guard guard(lock_);
  NormalizeKeywords(keywords);
  presets_[base] = TPreset{flags, std::move(keywords)};
}

}  // namespace pelmar
