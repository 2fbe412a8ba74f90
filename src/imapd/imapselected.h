// `TImapSelected`: the folder an IMAP session has selected, as its client
// knows it: the messages by sequence number (ascending UIDs) with the
// modification each was last reported at, and a watch on the box that
// says when something changed.
//
//   Update(expunges, form, out): takes in what changed since: with
//     `expunges`, messages gone are reported ("* n EXPUNGE", or VANISHED
//     under QRESYNC) and leave the numbering; new messages are counted in
//     ("* n EXISTS"); flags changed elsewhere are reported as FETCH
//     responses (with their MODSEQ under CONDSTORE). The lines go to
//     `out`.
//   Uids(): the UIDs by sequence number. Message(uid): the message as the
//     state has it now, or null when it is gone.
//   Reported(uid, modseq): the client has heard of the message as of
//     `modseq` (its own STORE).
//   Changed(): whether the box changed since the last Update (the flag an
//     IDLE session waits on); SetNotify(fn) is called as well when it does.
//   Headers(): the folder's header cache, shared with the other sessions
//     that have it selected.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imapd/headercache.h"
#include "store/folderstate.h"

namespace pelmar {

class TOneBox;

class TImapSelected {
 public:
  TImapSelected(TOneBox& box, bool readOnly);
  ~TImapSelected();
  TImapSelected(const TImapSelected&) = delete;
  TImapSelected& operator=(const TImapSelected&) = delete;

  TOneBox& Box() const { return box_; }
  TFolderState& State() const { return state_; }
  THeaderCache* Headers() const { return headers_.get(); }
  bool ReadOnly() const { return readOnly_; }

  // How changes are told to a client that switched on CONDSTORE or QRESYNC.
  struct TForm {
    bool Vanished = false;
    bool ModSeq = false;
  };
  void Update(bool expunges, TForm form, std::vector<std::string>& out);
  const std::vector<uint32_t>& Uids() const { return uids_; }
  uint32_t Count() const { return static_cast<uint32_t>(uids_.size()); }
  // The sequence number of a UID, 0 when the client doesn't know it.
  uint32_t SeqOf(uint32_t uid) const;
  const TFolderMessage* Message(uint32_t uid) const;
  void Reported(uint32_t uid, uint64_t modseq);
  // Reads the state's current view (after a change made by this session).
  void Refresh();

  bool Changed() const { return changed_->load(); }
  const std::atomic<bool>* ChangedFlag() const { return changed_.get(); }
  void SetNotify(std::function<void()> notify);

 private:
  TOneBox& box_;
  TFolderState& state_;
  std::shared_ptr<THeaderCache> headers_;
  bool readOnly_;
  std::shared_ptr<const TFolderView> view_;
  std::vector<uint32_t> uids_;
  std::vector<uint64_t> reported_;  // parallel to uids_
  std::shared_ptr<std::atomic<bool>> changed_;
  std::shared_ptr<std::mutex> notifyLock_;
  std::shared_ptr<std::function<void()>> notify_;
  uint64_t watch_ = 0;
};

}  // namespace pelmar
