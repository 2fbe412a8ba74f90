// The selected folder of an IMAP session: see imapselected.h.
#include "imapd/imapselected.h"

#include <algorithm>

#include "foundation/format.h"
#include "imapd/imapflags.h"
#include "imapd/imapsequence.h"
#include "store/mailbox.h"

namespace pelmar {

// The watch is set before the first Sync, so a change that falls in between raises changed_ and is
// looked at by the next Update. What the first view holds counts as reported at its current
// ModSeq.
TImapSelected::TImapSelected(TOneBox& box, bool readOnly)
    : box_(box),
      state_(box.State()),
      headers_(THeaderCache::For(box.Dir())),
      readOnly_(readOnly),
      changed_(std::make_shared<std::atomic<bool>>(false)),
      notifyLock_(std::make_shared<std::mutex>()),
      notify_(std::make_shared<std::function<void()>>()) {
  // The watch runs on the thread that changed the box: it only raises the
  // flag and passes the news on.
  watch_ = box_.Watch([changed = changed_, lock = notifyLock_, notify = notify_] {
    changed->store(true);
    // The function runs with the lock held, so once SetNotify returns the old one is no longer
    // running. For the same reason it must not call SetNotify itself.
    std::lock_guard guard(*lock);
    if (*notify) (*notify)();
  });
  state_.Sync();
  view_ = state_.View();
  for (const TFolderMessage& m : *view_) {
    uids_.push_back(m.Uid);
    reported_.push_back(m.ModSeq);
  }
}

TImapSelected::~TImapSelected() { box_.Unwatch(watch_); }

void TImapSelected::SetNotify(std::function<void()> notify) {
  std::lock_guard guard(*notifyLock_);
  *notify_ = std::move(notify);
}

uint32_t TImapSelected::SeqOf(uint32_t uid) const {
  auto at = std::lower_bound(uids_.begin(), uids_.end(), uid);
  if (at == uids_.end() || *at != uid) return 0;
  return static_cast<uint32_t>(at - uids_.begin()) + 1;
}

// Searches the current view, whereas SeqOf searches the client's list: between updates a message
// can still have a number there and be null here. The pointer leads into view_, so it must not be
// kept across Refresh or Update.
const TFolderMessage* TImapSelected::Message(uint32_t uid) const {
  auto at = std::lower_bound(view_->begin(), view_->end(), uid,
                             [](const TFolderMessage& m, uint32_t u) { return m.Uid < u; });
  return at != view_->end() && at->Uid == uid ? &*at : nullptr;
}

void TImapSelected::Reported(uint32_t uid, uint64_t modseq) {
  if (uint32_t seq = SeqOf(uid); seq != 0)
    reported_[seq - 1] = std::max(reported_[seq - 1], modseq);
}

void TImapSelected::Refresh() { view_ = state_.View(); }

void TImapSelected::Update(bool expunges, TForm form, std::vector<std::string>& out) {
  // Cleared before the Sync: a change that comes later raises the flag again, whereas clearing it
  // afterwards could wipe out news the Sync missed.
  changed_->store(false);
  state_.Sync();
  view_ = state_.View();
  if (expunges) {
    std::vector<uint32_t> gone;
    size_t kept = 0;
    for (size_t i = 0; i < uids_.size(); ++i) {
      if (Message(uids_[i]) == nullptr) {
        gone.push_back(uids_[i]);
        // Each number allows for the removals before it: with UIDs 10, 11, 12, 13 and 11 and 12
        // gone, kept is 1 both times and "* 2 EXPUNGE" goes out twice.
        if (!form.Vanished) out.push_back(Format("* %zu EXPUNGE", kept + 1));
        continue;
      }
      uids_[kept] = uids_[i];
      reported_[kept] = reported_[i];
      ++kept;
    }
    uids_.resize(kept);
    reported_.resize(kept);
    if (form.Vanished && !gone.empty()) out.push_back("* VANISHED " + SequenceText(gone));
  }
  const uint32_t last = uids_.empty() ? 0 : uids_.back();
  const size_t before = uids_.size();
  for (const TFolderMessage& m : *view_) {
    if (m.Uid <= last) continue;
    uids_.push_back(m.Uid);
    reported_.push_back(m.ModSeq);
  }
  if (uids_.size() != before) out.push_back(Format("* %zu EXISTS", uids_.size()));
  // Covers the messages the client knew before this call, as those just added are recorded at
  // their current ModSeq. One that is gone but not yet expunged is passed over and keeps its
  // number.
  for (size_t i = 0; i < before; ++i) {
    const TFolderMessage* m = Message(uids_[i]);
    if (m == nullptr || m->ModSeq <= reported_[i]) continue;
    reported_[i] = m->ModSeq;
    std::string line = Format("* %zu FETCH (UID %u FLAGS %s", i + 1, m->Uid, FlagsText(*m).c_str());
    if (form.ModSeq) line += Format(" MODSEQ (%llu)", static_cast<unsigned long long>(m->ModSeq));
    out.push_back(line + ")");
  }
}

}  // namespace pelmar
