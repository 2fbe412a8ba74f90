// Local delivery of one message to mailboxes, files and the queue, and the
// stamping of each copy.
#include "mail/delivery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>

#include "foundation/asciicase.h"
#include "foundation/cp932.h"
#include "foundation/format.h"
#include "foundation/template.h"
#include "mail/aliases.h"
#include "mail/appendlocks.h"
#include "mail/mail.h"
#include "mail/mailrun.h"
#include "mail/stamp.h"
#include "mailauth/arc.h"
#include "mailauth/dkimkeys.h"
#include "mailauth/srs.h"
#include "store/userfolders.h"

namespace pelmar {

namespace {

// Carries a message from its envelopes to stored copies: DeliverMessage runs Deliver for each
// envelope, Deliver resolves the alias, SRS address or plain recipient, and SaveCopy picks the box
// and calls its SaveMail. The box gets this object as its stamper, so control returns through
// StampMail while a copy is written. One TReached record follows the message and filters out
// repeats. Box copies stay uncommitted until CommitSaved, which then tells the queue thread of
// queued ones; file appends are written at once and lie outside that commit.
const TSjisText kNotLocalUser("MAIL-SAVE ERROR %s は、ローカルユーザではありません。");

constexpr int kCopyBlock = 32767;

// The system's millisecond tick, 32 bits.
uint32_t Tick() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  // The cast keeps the low 32 bits, so the value wraps to 0 after 4294967296 ms, about 49.7 days.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Gives 0 to limit - 1. `limit` must be at least 1: for 0 the subtraction wraps and the range
// becomes every unsigned value.
unsigned RandomBelow(unsigned limit) {
  // One generator for all threads: seeding one for each session's thread
  // costs more than the rest of stamping its message.
  static std::mutex lock;
  static std::mt19937 generator{std::random_device{}()};
  // The generator changes its state on each draw and has no locking of its own.
  std::lock_guard<std::mutex> guard(lock);
  return std::uniform_int_distribution<unsigned>(0, limit - 1)(generator);
}

// A file member needs a directory besides the root: "/name" would write at
// the root of the file system.
bool HasDirectory(const std::string& path) {
  // In "/var/name" the last slash is at 4 and the first other character at 1, so there is a
  // directory. In "/name" these are 0 and 1, in "//name" 1 and 2, so both are refused.
  size_t slash = path.rfind('/');
  return slash != std::string::npos && path.find_first_not_of('/') < slash;
}

// The addresses of a recipient text: a queued group joins them with ';'.
std::vector<std::string> SplitRecipients(const std::string& text) {
  std::vector<std::string> out;
  for (size_t from = 0;;) {
    size_t semi = text.find(';', from);
    // For the last piece `semi` is npos and the length runs past the end, which substr cuts to
    // what is left. An empty text gives one empty address, not an empty list.
    out.push_back(text.substr(from, semi - from));
    if (semi == std::string::npos) return out;
    from = semi + 1;
  }
}

bool CopyFileTo(int from, int to) {
  std::vector<char> block(kCopyBlock);
  for (;;) {
    ssize_t got = ::read(from, block.data(), block.size());
    if (got < 0) return false;
    if (got == 0) return true;
    // write may take fewer bytes than it was given, so the rest of the block is offered again from
    // `done`.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(to, block.data() + done, static_cast<size_t>(got - done));
      if (put < 0) return false;
      done += put;
    }
  }
}

}  // namespace

TDelivery::TDelivery(TMail& mail, TMailRun& run, unsigned creator) : mail_(mail), run_(run) {
  if (mail_.Option().DkimSign != 0) LoadDkimKeys(creator);
  LoadSrsSecret(creator);
}

TDelivery::~TDelivery() = default;

bool TDelivery::Reaches(const std::string& member) const {
  if (member.empty() || member[0] == '|') return false;  // program members deliver nothing
  // Any path counts here, even "/name"; Deliverable excludes such an alias through RefusedMember.
  return member[0] == '/' || mail_.GetBox(member) != nullptr;
}

std::optional<std::string> TDelivery::SrsOriginal(std::string_view address) const {
  if (!srs_ || address.find('@') == std::string_view::npos || !mail_.IsLocalDomain(address))
    return std::nullopt;
  return srs_->Reverse(address, std::time(nullptr));
}

bool TDelivery::Deliverable(std::string_view address) const {
  const TOneAliases* alias = mail_.AliasOf(address);
  // An alias hides a box of the same name, as it does in Deliver.
  if (!alias) return mail_.GetBox(address) != nullptr || SrsOriginal(address).has_value();
  const auto& members = alias->Members();
  // One refused member rules out the whole alias, even beside good ones, because Deliver ends with
  // kError when it comes to that member.
  return !RefusedMember(address) &&
         std::any_of(members.begin(), members.end(),
                     [this](const std::string& m) { return Reaches(m); });
}

std::optional<std::string> TDelivery::RefusedMember(std::string_view address) const {
  const TOneAliases* alias = mail_.AliasOf(address);
  if (!alias) return std::nullopt;
  for (const std::string& member : alias->Members())
    if (member[0] == '/' && !HasDirectory(member)) return member;
  return std::nullopt;
}

TSaveResult TDelivery::LocalDelivery(unsigned thread, const TDf& envelope, TSavedCopies& saved,
                                     const std::string& messageFile, bool stamp) {
  // The record is new for each call, so repeats are recognised within this one recipient only.
  // `saved` is moved in and back out even after a failure, which leaves the copies made so far to
  // the caller to commit or discard.
  TReached reached;
  reached.Saved = std::move(saved);
  TSaveResult result = Deliver(thread, envelope, reached, messageFile, stamp);
  saved = std::move(reached.Saved);
  return result;
}

TSaveResult TDelivery::Deliver(unsigned thread, const TDf& envelope, TReached& reached,
                               const std::string& messageFile, bool stamp) {
  const TOneAliases* alias = mail_.AliasOf(envelope.To);
  if (!alias) {
    if (std::optional<std::string> original = SrsOriginal(envelope.To)) {
      mail_.Log().Write(TOneLog::kNormal, thread,
                        Format("MAIL-SERVER SRS %s -> %s", envelope.To.c_str(), original->c_str()));
      // The envelope's own recipient is the SRS address; SaveCopy puts the original address in its
      // place. The sender is not rewritten on this way back.
      return SaveCopy(thread, envelope, *original, reached, messageFile, stamp);
    }
    return SaveCopy(thread, envelope, envelope.To, reached, messageFile, stamp);
  }
  const TDf forwarded = Forwarded(envelope);
  bool any = false;
  for (const std::string& member : alias->Members()) {
    mail_.Log().Write(TOneLog::kNormal, thread,
                      Format("MAIL-SERVER Aliases %s -> %s", envelope.To.c_str(), member.c_str()));
    if (!Reaches(member)) continue;
    // Set before the checks for repeats: an alias whose members were all reached through earlier
    // envelopes has still delivered.
    any = true;
    if (member[0] == '/') {
      if (std::find(reached.Files.begin(), reached.Files.end(), member) != reached.Files.end())
        continue;
      // The member is the absolute path of the file.
      if (!AppendToFile(thread, envelope, messageFile, member)) return TSaveResult::kError;
      // Noted only once the append has succeeded.
      reached.Files.push_back(member);
      continue;
    }
    // Only copies bound for the queue take the rewritten sender and the mark for sealing; the
    // members' own boxes keep the envelope as it came.
    const TDf& copy = mail_.GetBox(member) == mail_.GetQueue() ? forwarded : envelope;
    TSaveResult result = SaveCopy(thread, copy, member, reached, messageFile, stamp);
    if (result != TSaveResult::kSaved) return result;
  }
  // Accepting it would answer for a message that is stored nowhere.
  if (!any) {
    mail_.Log().Write(
        TOneLog::kError, thread,
        Format("MAIL-SAVE ERROR %s has no member to deliver to", envelope.To.c_str()));
    return TSaveResult::kError;
  }
  return TSaveResult::kSaved;
}

TDf TDelivery::Forwarded(const TDf& envelope) const {
  TDf copy = envelope;
  if (mail_.IsLocalDomain(envelope.From)) return copy;  // the office's own mail, or a bounce
  const std::string domain = AsciiLower(envelope.To.substr(envelope.To.rfind('@') + 1));
  copy.ForwardedBy = domain;
  // Without a secret the sender stays as it was, but ForwardedBy is set all the same, so StampMail
  // can still seal the copy.
  if (srs_) copy.From = srs_->Forward(envelope.From, domain, std::time(nullptr));
  return copy;
}

// A box, or an address of the queue, that the message has reached already
// gets no second copy (however often and in whatever letter case it was
// named); a queued group keeps only its addresses not reached yet.
TSaveResult TDelivery::SaveCopy(unsigned thread, const TDf& envelope, const std::string& recipient,
                                TReached& reached, const std::string& messageFile, bool stamp) {
  TOneBox* box = mail_.GetBox(recipient);
  if (!box) {
    mail_.Log().Write(TOneLog::kError, thread, Format(kNotLocalUser.c_str(), recipient.c_str()));
    return TSaveResult::kError;
  }
  TDf copy = envelope;
  if (box == mail_.GetQueue()) {
    copy.To.clear();
    for (const std::string& address : SplitRecipients(recipient)) {
      std::string key = AsciiUpper(address);
      if (std::find(reached.Queued.begin(), reached.Queued.end(), key) != reached.Queued.end())
        continue;
      reached.Queued.push_back(std::move(key));
      if (!copy.To.empty()) copy.To += ';';
      copy.To += address;
    }
    // Every address was queued before, so there is nothing to save and that counts as success.
    if (copy.To.empty()) return TSaveResult::kSaved;
  } else {
    // The switch to the junk folder comes before the check for repeats, so the folder itself is
    // what gets noted in `Boxes`. A user without that folder gets the message in the ordinary box.
    if (envelope.Junk) {
      if (TOneBox* junk = box->Folders().Find(TMail::kJunkFolder)) box = junk;
    }
    if (std::find(reached.Boxes.begin(), reached.Boxes.end(), box) != reached.Boxes.end())
      return TSaveResult::kSaved;
    reached.Boxes.push_back(box);
    // For an alias this replaces the alias address with the member it led to.
    copy.To = recipient;
  }
  std::string base;
  TSaveResult result = box->SaveMail(thread, this, base, messageFile, stamp, copy);
  // Tracked whenever SaveMail gave a base, even with a failing result, so that the copy is
  // discarded along with the others.
  if (!base.empty()) reached.Saved.Add(box, base);
  return result;
}

bool TDelivery::CommitSaved(TSavedCopies& saved) {
  // Taken before Commit, so that the notices below don't depend on what Commit leaves in `saved`.
  // The queue thread must not hear of an entry before it is committed.
  const std::vector<TSavedCopy> copies = saved.Copies();
  if (!saved.Commit()) return false;
  for (const TSavedCopy& copy : copies) NoticeQueued(copy.Box, copy.Base);
  return true;
}

size_t TDelivery::CommitEach(TSavedCopies& saved) {
  size_t committed = 0;
  // A copy that fails to commit is left out of the count and doesn't stop the ones after it.
  for (TSavedCopies& one : saved.Split()) committed += CommitSaved(one) ? 1 : 0;
  return committed;
}

void TDelivery::NoticeQueued(const TOneBox* box, const std::string& base) {
  if (box == mail_.GetQueue()) run_.Queue.Queued(base);
}

TSaveResult TDelivery::DeliverMessage(unsigned thread, const std::vector<TDf>& envelopes,
                                      const std::string& messageFile, bool stamp) {
  // Shared by all envelopes, so a user named directly in one and through an alias in another gets
  // one copy.
  TReached reached;
  TSaveResult result = TSaveResult::kSaved;
  for (const TDf& envelope : envelopes) {
    result = Deliver(thread, envelope, reached, messageFile, stamp);
    if (result != TSaveResult::kSaved) break;
  }
  // A message that did not reach every recipient goes with `reached`.
  if (result != TSaveResult::kSaved) return result;
  return CommitSaved(reached.Saved) ? TSaveResult::kSaved : TSaveResult::kIoError;
}

bool TDelivery::StampMail(const TDf& envelope, const std::string& source, bool userBox,
                          const TWrite& write, TStamped& out) {
  THeaderMarks marks = ScanHeader(source, mail_.Life());
  // Stamping by an incomplete scan would turn the header into body text.
  if (marks.Stopped) return false;
  std::string shortId = ShortId(Tick());
  // The random part is 0 to 9999999.
  std::string longId =
      LongId(shortId, static_cast<double>(std::time(nullptr)), RandomBelow(10000000));
  TTemplateValues values;
  const std::string addr = ReceivedAddress(envelope.Addr);
  values.Addr = addr;
  values.Date = envelope.Date;
  const std::string from = ReceivedFrom(envelope);
  values.Host = from;
  values.Id = shortId;
  values.Product = mail_.ProductName();
  values.Server = mail_.Option().ServerName;
  values.To = envelope.To;
  values.Version = mail_.Version();
  values.With = envelope.With;
  std::string received =
      ExpandTemplate(ReceivedWithTls(mail_.Option().Received, envelope.Tls), values);
  // All added lines go before the source, which is copied unchanged after them. The order below
  // matters: the signature covers these lines, and the seal is made over them with the signature
  // already in front. A line changed after that would not match what was signed.
  std::string lines =
      StampedLines(envelope, marks, userBox, received, longId, mail_.Option().ServerName);
  // Signed last, over the stamped header, as the receiving host sees it.
  if (!userBox && envelope.Sign && dkimKeys_)
    lines.insert(0, SignMessage(*dkimKeys_, lines, source, std::time(nullptr)));
  // A forwarded copy is sealed over the same header, its results kept for the next host.
  if (!userBox && !envelope.ForwardedBy.empty() && dkimKeys_)
    lines.insert(0, SealMessage(*dkimKeys_, envelope.ForwardedBy, mail_.Option().ServerName, lines,
                                source, std::time(nullptr)));
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0 && write(lines.data(), lines.size());
  std::vector<char> block(kCopyBlock);
  while (ok) {
    ssize_t got = ::read(in, block.data(), block.size());
    if (got <= 0) {
      // 0 is the end of the file and a success; a negative count is a read error and fails the
      // copy.
      ok = got == 0;
      break;
    }
    ok = write(block.data(), static_cast<size_t>(got));
  }
  if (in >= 0) ::close(in);
  if (!ok) return false;
  // The ids are handed out only for a copy that was written completely.
  out.LongId = longId;
  out.ShortId = shortId;
  return true;
}

void TDelivery::LoadDkimKeys(unsigned creator) {
  std::vector<std::string> problems;
  auto keys = std::make_unique<TDkimKeys>();
  keys->Load(mail_.DataDir(), problems);
  for (const std::string& problem : problems)
    mail_.Log().Write(TOneLog::kError, creator, "MAIL-SERVER ERROR DKIM key " + problem);
  for (const TDkimSigningKey& key : keys->All())
    mail_.Log().Write(
        TOneLog::kNormal, creator,
        Format("MAIL-SERVER DKIM key %s._domainkey.%s", key.Selector.c_str(), key.Domain.c_str()));
  // The pointer stays null when no key was loaded, so StampMail needs to test only the pointer
  // before signing or sealing.
  if (!keys->Empty()) dkimKeys_ = std::move(keys);
}

void TDelivery::LoadSrsSecret(unsigned creator) {
  std::string error;
  // The qualifier is needed: inside the class the plain name finds this member, which hides the
  // free function.
  std::string secret = pelmar::LoadSrsSecret(mail_.Option().SrsSecretFile, error);
  // A missing secret is logged and start-up goes on; `srs_` stays null, so SrsOriginal finds
  // nothing and Forwarded keeps the sender.
  if (secret.empty()) {
    mail_.Log().Write(TOneLog::kError, creator,
                      "MAIL-SERVER ERROR SRS " + error + "; forwarded mail keeps its sender");
    return;
  }
  srs_ = std::make_unique<TSrs>(std::move(secret));
}

bool TDelivery::AppendToFile(unsigned thread, const TDf& envelope, const std::string& messageFile,
                             const std::string& path) {
  bool ok = false;
  std::error_code error;
  // create_directories returns false for a directory that exists already, so `error` decides
  // whether that was a failure.
  if (HasDirectory(path) &&
      (std::filesystem::create_directories(path.substr(0, path.rfind('/')), error) || !error)) {
    // Held until the copy is synced and both files are closed, since one message takes many writes
    // that another append could fall between.
    std::lock_guard<std::mutex> guard(run_.AppendLocks.Lock(path));
    int to = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int from = ::open(messageFile.c_str(), O_RDONLY | O_CLOEXEC);
    // The message goes in as it was received, without stamping. It counts as appended only after
    // fsync has succeeded.
    if (to >= 0 && from >= 0) ok = CopyFileTo(from, to) && ::fsync(to) == 0;
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
  }
  mail_.Log().Write(TOneLog::kNormal, thread,
                    Format("APPEND host=%s[%s] from=<%s> to=<%s> id=%s size=%d state=%s (%s)",
                           envelope.Host.c_str(), envelope.Addr.c_str(), envelope.From.c_str(),
                           envelope.To.c_str(), envelope.ShortId().c_str(), envelope.Size,
                           ok ? "seccess" : "error", path.c_str()));
  return ok;
}

}  // namespace pelmar
