// `TDelivery`: local delivery of a message to the mailboxes, files and the
// queue that its recipients name (directly, through an alias or a role, or
// as the way back of an address SRS made), and the stamping of each copy
// as its box saves it. The engine owns it (`TMail::Delivery()`); it holds
// the DKIM keys that sign and seal the copies for other hosts and the SRS
// secret.
//
// Operations (from any thread):
//   Deliverable(address): whether local delivery of the address would reach
//     anything: a user's mailbox, the queue, or an alias with a member that
//     is a file or either of those (program members deliver nothing) and
//     none that delivery refuses.
//   SrsOriginal(address): the original sender behind an address of a local
//     domain that SRS made for mail an alias forwarded (a bounce's way
//     back), or none.
//   RefusedMember(address): the first member of the address's alias that
//     delivery refuses whatever the message (a file without a directory
//     besides the root), or none.
//   LocalDelivery(thread, envelope, saved, file, stamp): stores the copies
//     for one recipient uncommitted and adds them to `saved`; kSaved, kBusy
//     (a box stayed busy), kIoError, or kError (any other error, a
//     recipient that is no local user, or an alias that reaches nothing). A box, queued
//     address or file reached once gets no second copy.
//   CommitSaved(saved): makes the saved copies ready, all together (or
//     removes them all and returns false); CommitEach(saved) makes each
//     ready on its own and returns how many are. A committed queue entry is
//     handed to the queue thread (Queued). Copies are discarded by
//     `TSavedCopies::Discard`, or when their owner goes uncommitted.
//   DeliverMessage(thread, envelopes, file, stamp): the whole contract for
//     one message: LocalDelivery per envelope up to the first failure, then
//     every copy committed or every copy discarded. Each box, queued
//     address and file gets one copy per message, however often the
//     envelopes name it. The result of the first
//     failing LocalDelivery, kIoError when committing failed, else kSaved.
//   StampMail(envelope, source, userBox, write, out): writes the stamped
//     copy of a message through `write` into the box's message file (called
//     by the box's SaveMail); false when it can't be made.
//   AppendToFile(thread, envelope, file, path): appends a message to a file
//     (alias members beginning with '/'); appends to one path are
//     serialised. False when nothing was appended, and for a path without
//     a directory besides the root ("/name").
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/mailbox.h"

namespace pelmar {

class TDkimKeys;
class TMail;
struct TMailRun;
class TSrs;

class TDelivery : public TMailStamper {
 public:
  // Loads the DKIM keys (when DkimSign is set) and the SRS secret, logging
  // as `creator`. `mail` and `run` outlive it.
  TDelivery(TMail& mail, TMailRun& run, unsigned creator);
  ~TDelivery() override;
  TDelivery(const TDelivery&) = delete;
  TDelivery& operator=(const TDelivery&) = delete;

  bool Deliverable(std::string_view address) const;
  std::optional<std::string> SrsOriginal(std::string_view address) const;
  std::optional<std::string> RefusedMember(std::string_view address) const;
  TSaveResult LocalDelivery(unsigned thread, const TDf& envelope, TSavedCopies& saved,
                            const std::string& messageFile, bool stamp);
  bool CommitSaved(TSavedCopies& saved);
  size_t CommitEach(TSavedCopies& saved);
  TSaveResult DeliverMessage(unsigned thread, const std::vector<TDf>& envelopes,
                             const std::string& messageFile, bool stamp);
  bool StampMail(const TDf& envelope, const std::string& source, bool userBox, const TWrite& write,
                 TStamped& out) override;
  bool AppendToFile(unsigned thread, const TDf& envelope, const std::string& messageFile,
                    const std::string& path);

 private:
  // What one message has reached so far: its saved copies, and the boxes,
  // queued addresses (upper case) and files they went to.
  struct TReached {
    TSavedCopies Saved;
    std::vector<const TOneBox*> Boxes;
    std::vector<std::string> Queued;
    std::vector<std::string> Files;
  };
  void LoadDkimKeys(unsigned creator);
  void LoadSrsSecret(unsigned creator);
  bool Reaches(const std::string& member) const;
  TSaveResult Deliver(unsigned thread, const TDf& envelope, TReached& reached,
                      const std::string& messageFile, bool stamp);
  TSaveResult SaveCopy(unsigned thread, const TDf& envelope, const std::string& recipient,
                       TReached& reached, const std::string& messageFile, bool stamp);
  // The copy of `envelope` that its alias forwards to another host: for a
  // sender outside the local domains, rewritten by SRS and marked for the
  // ARC set of the alias's domain.
  TDf Forwarded(const TDf& envelope) const;
  // A copy just committed: the queue thread hears of one in the queue.
  void NoticeQueued(const TOneBox* box, const std::string& base);

  TMail& mail_;
  TMailRun& run_;
  // The DKIM keys of the local domains; none while DkimSign is 0.
  std::unique_ptr<TDkimKeys> dkimKeys_;
  std::unique_ptr<TSrs> srs_;  // none when its secret can't be had
};

}  // namespace pelmar
