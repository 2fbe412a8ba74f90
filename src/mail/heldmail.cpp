// Messages held in quarantine.
#include "mail/heldmail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/format.h"
#include "foundation/log.h"
#include "mail/delivery.h"
#include "mail/mail.h"
#include "store/mailbox.h"

namespace pelmar {
namespace {

// Keeps quarantined messages in a box of their own and sends them on once released. Hold stores
// the unstamped copies and commits them together; MarkRelease, which needs only the directory and
// no engine, leaves a marker file beside a copy; DeliverReleased looks for the markers and passes
// those messages to TDelivery. The marker's name is the only link between the two sides, so both
// build it here.
std::string MarkPath(const std::string& dir, const std::string& base) { return dir + "RL_" + base; }

}  // namespace

std::string THeldMail::Dir(const TMailOption& option) { return option.QueueDir + "held/"; }

bool THeldMail::MarkRelease(const std::string& dir, const std::string& base) {
  struct stat st;
  if (::stat((dir + "DF_" + base).c_str(), &st) != 0) return false;
  // Without O_EXCL a second release of the same copy succeeds too.
  int fd = ::open(MarkPath(dir, base).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

TOneBox* THeldMail::Box() const { return mail_.Boxes().FindBox(kBoxName); }

bool THeldMail::Hold(unsigned thread, const std::vector<TDf>& envelopes, const std::string& path,
                     const std::string& reason) {
  TOneBox* box = Box();
  if (box == nullptr) return false;
  TSavedCopies saved;
  std::vector<std::string> bases;
  for (const TDf& envelope : envelopes) {
    TDf copy = envelope;
    std::string base;
    if (box->SaveMail(thread, &mail_.Delivery(), base, path, false, copy) != TSaveResult::kSaved)
      return false;
    saved.Add(box, base);
    bases.push_back(base);
  }
  if (!saved.Commit()) return false;
  for (const std::string& base : bases) {
    // The reason is attached only after the commit, when all copies are certain to stay.
    box->SetLastError(base, "quarantine: " + reason);
    mail_.Log().Write(
        TOneLog::kNormal, thread,
        Format("MAIL-SERVER Held in quarantine %s (%s)", base.c_str(), reason.c_str()));
  }
  return true;
}

void THeldMail::DeliverReleased(unsigned thread) {
  TOneBox* box = Box();
  if (box == nullptr) return;
  const std::string dir = box->Dir();
  std::vector<TMList> list;
  box->GetMList(list, false);
  for (const TMList& entry : list) {
    if (::access(MarkPath(dir, entry.Base).c_str(), F_OK) != 0) continue;
    std::string text;
    if (!box->MailPath(entry.Base, text)) continue;
    // Only these five fields are carried over from the held entry.
    TDf envelope =
        TDf::Create(entry.Df.From, entry.Df.To, entry.Df.Host, entry.Df.Addr, entry.Df.Date);
    if (mail_.Delivery().DeliverMessage(thread, {envelope}, text, true) != TSaveResult::kSaved) {
      mail_.Log().Write(TOneLog::kError, thread,
                        Format("MAIL-SERVER ERROR Released %s not delivered; tried again at the "
                               "next queue pass",
                               entry.Base.c_str()));
      continue;
    }
    // Removed only after delivery succeeded, and the mark last: without its mark, a copy still
    // held would look as if it had never been released.
    box->DeleteMail(entry.Base);
    ::unlink(MarkPath(dir, entry.Base).c_str());
    mail_.Log().Write(TOneLog::kNormal, thread,
                      Format("MAIL-SERVER Released from quarantine %s from=<%s> to=<%s>",
                             entry.Base.c_str(), entry.Df.From.c_str(), entry.Df.To.c_str()));
  }
}

}  // namespace pelmar
