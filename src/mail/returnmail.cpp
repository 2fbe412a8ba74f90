// Delivery status messages: see returnmail.h.
#include "mail/returnmail.h"

#include <unistd.h>

#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "mail/delivery.h"
#include "mail/mail.h"
#include "store/mailbox.h"
#include "store/tmp.h"

namespace pelmar {

namespace {

// Collects text and writes it in large pieces, turning every LF into CR LF.
class TCrLfWriter {
 public:
  explicit TCrLfWriter(TTmpFile& file) : file_(file) { buffer_.reserve(kFlushAt + 2); }

  bool Put(std::string_view text) {
    for (char c : text) {
      if (c == '\n') buffer_ += '\r';
      buffer_ += c;
    }
    return buffer_.size() < kFlushAt || Flush();
  }
  bool Flush() {
    bool ok = buffer_.empty() || file_.Write(buffer_);
    buffer_.clear();
    return ok;
  }

 private:
  static constexpr size_t kFlushAt = TFile::kLineCapacity;
  TTmpFile& file_;
  std::string buffer_;
};

constexpr const char* kPostmaster = "postmaster";
constexpr const char* kKeptReason = "return mail that nobody could take, kept for the postmaster";

TDf ReturnEnvelope(std::string from, std::string to, int bounce) {
  TDf df = TDf::Create(std::move(from), std::move(to), "localhost", "127.0.0.1");
  df.Id.clear();
  df.Bounce = bounce;
  return df;
}

}  // namespace

std::string MailerDaemon(const TMail& mail) {
  return Format("MAILER-DAEMON@%s", mail.Option().ServerName.c_str());
}

std::string ReturnMailHead(const std::string& mailerDaemon, const TDf& failed,
                           const std::vector<std::string>& transcript) {
  std::string text;
  text += Format("From: Mail Delivery Subsystem <%s>\n", mailerDaemon.c_str());
  text += Format("To: %s\n", failed.From.c_str());
  text += "Subject: Returned mail: see transcript for details\n";
  text += "MIME-Version: 1.0\n";
  text += "Content-Type: multipart/mixed;\n";
  text += Format(" boundary=\"%s\"\n", kReturnMailBoundary);
  text += "\n";
  text += Format("--%s\n", kReturnMailBoundary);
  text += "\n";
  text += Format("The original message was received at %s\n", failed.Date.c_str());
  text += Format("from %s[%s]\n", failed.Host.c_str(), failed.Addr.c_str());
  text += "\n";
  for (const std::string& line : transcript) {
    text += line;
    text += '\n';
  }
  text += Format("--%s\n", kReturnMailBoundary);
  text += "Content-Type: message/rfc822\n";
  text += "\n";
  return text;
}

namespace {

bool WriteReturnMail(TMail& mail, TTmpFile& file, const TDf& failed,
                     const std::vector<std::string>& transcript, const std::string& failedFile) {
  TCrLfWriter out(file);
  if (!out.Put(ReturnMailHead(MailerDaemon(mail), failed, transcript))) return false;
  TFile in(failedFile, TFile::kLargeBuffer, TFile::kRead);
  if (!in.Ok()) return false;
  std::string line;
  while (in.ReadLine(line, TFile::kLineCapacity)) {
    if (!mail.Life()->Alive()) return false;  // no closing boundary: not made
    if (!out.Put(line)) return false;
  }
  if (!mail.Life()->Alive()) return false;
  return out.Put(Format("--%s--\n", kReturnMailBoundary)) && out.Flush();
}

}  // namespace

bool MakeReturnMail(TMail& mail, const TDf& failed, const std::vector<std::string>& transcript,
                    std::string& path, const std::string& failedFile) {
  // The line file creates a missing file on reading: the failed message must
  // exist, or the queue would gain an empty one.
  if (access(failedFile.c_str(), R_OK) != 0) return false;
  std::unique_ptr<TTmpFile> file = mail.Tmp().CreateTmp(path);
  if (!file) return false;
  bool made = WriteReturnMail(mail, *file, failed, transcript, failedFile);
  if (!file->Close()) made = false;
  // An incomplete message is never handed over; its file goes at once.
  if (!made) unlink(path.c_str());
  return made;
}

namespace {

// Local delivery of a message nobody may lose: true when at least one copy
// reached somebody (a copy that could be stored stays, whatever happened to
// the others), so that a retry never fills one box again and again.
bool DeliverReaching(TMail& mail, unsigned thread, const TDf& envelope, const std::string& path) {
  TSavedCopies saved;
  const bool delivered =
      mail.Delivery().LocalDelivery(thread, envelope, saved, path, true) == TSaveResult::kSaved;
  const size_t copies = saved.Copies().size();
  const size_t committed = mail.Delivery().CommitEach(saved);
  return committed > 0 || (delivered && committed == copies);
}

// A return nobody could take waits in the queue, addressed to the
// postmaster: later passes deliver it again, and the queue listing shows
// why it waits. False when the queue can't hold it either.
bool KeepForPostmaster(TMail& mail, unsigned thread, const TDf& failed, const std::string& path) {
  TOneBox* queue = mail.GetQueue();
  TDf kept = ReturnEnvelope(MailerDaemon(mail), kPostmaster, 1);
  std::string base;
  if (!queue ||
      queue->SaveMail(thread, &mail.Delivery(), base, path, false, kept) != TSaveResult::kSaved)
    return false;
  if (!queue->SetReady(base)) {
    queue->DeleteMail(base);
    return false;
  }
  queue->SetLastError(base, Format("%s <%s>", kKeptReason, failed.From.c_str()));
  mail.Log().Write(TOneLog::kError, thread,
                   Format("MAIL-SAVE ERROR return mail for <%s> kept in the queue: %s not "
                          "reached",
                          failed.From.c_str(), kPostmaster));
  return true;
}

}  // namespace

int SendReturnMail(TMail& mail, unsigned thread, const TDf& failed, const std::string& path) {
  const std::string daemon = MailerDaemon(mail);
  if (failed.Bounce == 0) {
    // The null sender, as for every delivery report, unless ErrorFrom says
    // otherwise: a report that fails in its turn is never returned again.
    TDf sender = ReturnEnvelope(mail.Option().ErrorFrom.value_or(""), failed.From, 1);
    TSavedCopies saved;
    if (mail.Delivery().LocalDelivery(thread, sender, saved, path, true) == TSaveResult::kSaved &&
        mail.Delivery().CommitSaved(saved)) {
      unlink(path.c_str());
      return 1;
    }
  }
  const bool kept = DeliverReaching(mail, thread, ReturnEnvelope(daemon, kPostmaster, 0), path) ||
                    KeepForPostmaster(mail, thread, failed, path);
  unlink(path.c_str());
  return kept ? 1 : 0;
}

bool DeliverKeptReturn(TMail& mail, unsigned thread, TOneBox& queue, const TMList& entry) {
  std::string file;
  queue.MailPath(entry.Base, file);
  const TDf& df = entry.Df;
  TDf envelope = TDf::Create(df.From, df.To, df.Host, df.Addr, df.Date);
  envelope.Id.clear();
  envelope.Bounce = df.Bounce;
  // Being delivered: no other attempt takes it meanwhile.
  queue.SetSending(entry.Base);
  if (DeliverReaching(mail, thread, envelope, file)) return queue.RemoveDelivered(entry.Base);
  queue.SetReady(entry.Base);
  // The reason it was kept says more than that it still waits.
  if (queue.LastError(entry.Base).empty())
    queue.SetLastError(entry.Base, Format("local delivery to <%s> failed; kept", df.To.c_str()));
  queue.CountTry(thread, entry.Base);
  return false;
}

}  // namespace pelmar
