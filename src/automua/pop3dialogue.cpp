// POP3 client dialogue: see pop3dialogue.h.
#include "automua/pop3dialogue.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <unordered_set>

#include "automua/automualist.h"
#include "automua/uiddb.h"
#include "foundation/conf.h"
#include "foundation/format.h"
#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "mail/delivery.h"
#include "mail/mail.h"
#include "mail/returnmail.h"
#include "store/tmp.h"

namespace pelmar {

namespace {

// Anything that does not begin with exactly "+OK" counts as a refusal, an empty line included.
bool Positive(const std::string& line) { return line.compare(0, 3, "+OK") == 0; }

// Compares without regard to case, so `kName` must stay in lower case. Its `sizeof` includes the
// closing zero; the 7 characters left are also the offset at which `MessageLine` looks for the
// value.
bool IsXUidl(const std::string& line) {
  static constexpr char kName[] = "x-uidl:";
  if (line.size() < sizeof kName - 1) return false;
  for (size_t i = 0; i < sizeof kName - 1; ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return false;
  return true;
}

}  // namespace

TPop3Dialogue::TPop3Dialogue(TMail& mail, TOneLog& log, unsigned thread, const TLifetime* alive,
                             TPop3Account account, TUidDbList& store, TSend send, TClock clock,
                             TStartTls startTls)
    : mail_(mail),
      log_(log),
      thread_(thread),
      alive_(alive),
      account_(std::move(account)),
      store_(store),
      send_(std::move(send)),
      clock_(std::move(clock)),
      startTls_(std::move(startTls)) {}

TPop3Dialogue::~TPop3Dialogue() { DropTmp(); }

std::string TPop3Dialogue::Peer() const {
  std::string port = account_.Port == 110 ? "" : Format(":%d", account_.Port);
  return Format("%s%s (User:%s)", account_.Address.c_str(), port.c_str(), account_.User.c_str());
}

void TPop3Dialogue::Log(int level, const std::string& text) { log_.Write(level, thread_, text); }

// The path can outlive `tmp_`: `MessageEnd` closes the file before delivery reads it by name, so
// the two are tested separately. Calling this twice does no harm.
void TPop3Dialogue::DropTmp() {
  if (tmp_) tmp_.reset();
  if (!tmpPath_.empty()) ::unlink(tmpPath_.c_str());
  tmpPath_.clear();
}

// Returns false so that `Send(...) || End()` reads as one step: true while the command went out,
// otherwise the session is closed and false goes up to the caller.
bool TPop3Dialogue::End() {
  DropTmp();
  state_ = TState::kDone;
  return false;
}

// Listing and message lines are data, where a leading "+OK" means nothing, so they are kept apart
// from the states that expect a status reply.
bool TPop3Dialogue::OnLine(const std::string& line) {
  switch (state_) {
    case TState::kUidlListing:
    case TState::kListListing:
      return ListingLine(line);
    case TState::kMessage:
      return MessageLine(line);
    case TState::kCapaListing:
      return CapaLine(line);
    case TState::kStls:
      return AfterStls(Positive(line));
    case TState::kDone:
      return false;
    default:
      return Reply(Positive(line));
  }
}

bool TPop3Dialogue::SendUser() {
  if (!tls_ && !account_.PlainLogin) {
    Log(1, Format("POP3-CLIENT ERROR %s: password not sent in clear %s (name the host in "
                  "PlainAuthHosts of mail.conf to allow it)",
                  startTls_ ? "no STLS offered" : "TLS not available here", Peer().c_str()));
    return End();
  }
  state_ = TState::kUser;
  return Send("USER " + account_.User) || End();
}

bool TPop3Dialogue::CapaLine(const std::string& line) {
  if (line == ".") {
    if (!stlsOffered_) return SendUser();
    state_ = TState::kStls;
    return Send("STLS") || End();
  }
  // The length test keeps a longer word such as "STLSX" from counting as the offer. The answer is
  // acted on only at the closing dot, after the whole list has been read.
  if (IsKey(line, "STLS") && (line.size() == 4 || line[4] == ' ')) stlsOffered_ = true;
  return true;
}

bool TPop3Dialogue::AfterStls(bool positive) {
  if (!positive) {
    Log(1, "POP3-CLIENT ERROR STLS refused, password not sent in clear " + Peer());
    return End();
  }
  if (!startTls_()) return End();
  tls_ = true;
  return SendUser();
}

// One reply to the command of the current state.
bool TPop3Dialogue::Reply(bool positive) {
  // Only a refused CAPA or UIDL has a way on. Any other refusal, even of one DELE, ends the
  // session without QUIT, so deletions already asked for are not carried out.
  if (!positive) {
    // A server without CAPA: the login goes on as before.
    if (state_ == TState::kCapa) return SendUser();
    if (state_ != TState::kUidl) return End();
    Log(1, "POP3-CLIENT ERROR UIDL not saport " + Peer());
    state_ = TState::kList;
    return Send("LIST") || End();
  }
  switch (state_) {
    case TState::kGreeting:
      if (!startTls_ || tls_) return SendUser();
      state_ = TState::kCapa;
      return Send("CAPA") || End();
    case TState::kCapa:
      state_ = TState::kCapaListing;
      return true;
    case TState::kUser:
      state_ = TState::kPass;
      return send_("PASS " + account_.Pass, kPassMask) || End();
    case TState::kPass:
      state_ = TState::kUidl;
      return Send("UIDL") || End();
    case TState::kUidl:
      state_ = TState::kUidlListing;
      return true;
    case TState::kList:
      state_ = TState::kListListing;
      return true;
    case TState::kRetr:
      state_ = TState::kMessage;
      // The previous message left `inHeader_` false and may have left a UID behind; without this
      // reset its UID would be given to the next message.
      inHeader_ = true;
      capturedUid_.clear();
      return true;
    case TState::kDele:
      return NextDeletion();
    case TState::kQuit:
      // The only place that reports success, so a session cut off earlier leaves the UID file
      // unchanged.
      result_ = 1;
      return End();
    default:
      return End();
  }
}

bool TPop3Dialogue::ListingLine(const std::string& line) {
  if (!alive_->Alive()) return End();
  const bool uidl = state_ == TState::kUidlListing;
  if (!line.empty() && line[0] == '.') return ListingEnd();
  if (uids_.size() >= static_cast<size_t>(kMaxListed)) {
    Log(1, Format("POP3-CLIENT ERROR %s buffer over(%d) %s", uidl ? "UIDL" : "LIST", kMaxListed,
                  Peer().c_str()));
    return End();
  }
  if (!uidl) {
    uids_.emplace_back();
    return true;
  }
  size_t blank = line.find(' ');
  if (blank == std::string::npos) {
    Log(1, Format("POP3-CLIENT ERROR UIDL buffer over(%d) %s", kMaxListed, Peer().c_str()));
    return End();
  }
  uids_.push_back(line.substr(blank + 1));
  return true;
}

// Chooses what to retrieve. A new UID enters the store at once with the current time, from which
// the keep period is counted, and a second listing of the same UID is then not fetched. Messages
// without a UID can't be recognized, so they are fetched in each session.
bool TPop3Dialogue::ListingEnd() {
  const long long now = clock_();
  fetch_.assign(uids_.size(), false);
  delete_.assign(uids_.size(), false);
  for (size_t i = 0; i < uids_.size(); ++i) {
    if (!uids_[i].empty() && store_.FindUid(uids_[i])) continue;
    fetch_[i] = true;
    if (!uids_[i].empty()) store_.AddUid(now, uids_[i]);
  }
  index_ = 0;
  return NextMessage();
}

// Retrieves the marked messages one by one, called again after each delivery. Deletions are
// decided only when none is left, so no DELE goes out before the wanted messages have been
// delivered. `index_` counts from 0 and the server from 1: index 2 sends "RETR 3".
bool TPop3Dialogue::NextMessage() {
  while (index_ < fetch_.size() && !fetch_[index_]) ++index_;
  if (index_ < fetch_.size()) {
    tmp_ = mail_.Tmp().CreateTmp(tmpPath_);
    if (!tmp_) {
      // Cleared so that `End` does not unlink a file this session did not create.
      tmpPath_.clear();
      Log(1, "POP3-CLIENT ERROR Can't create tmpfile.");
      return End();
    }
    state_ = TState::kRetr;
    return Send(Format("RETR %zu", index_ + 1)) || End();
  }
  DecideDeletions();
  index_ = 0;
  state_ = TState::kDele;
  return NextDeletion();
}

bool TPop3Dialogue::MessageLine(const std::string& line) {
  if (!alive_->Alive()) return End();
  if (line == ".") return MessageEnd();
  if (inHeader_) {
    if (!line.empty() && line[0] == '>') return true;
    if (line.empty()) inHeader_ = false;
    if (capturedUid_.empty() && IsXUidl(line)) {
      size_t start = line.find_first_not_of(" \t", 7);
      if (start != std::string::npos) capturedUid_ = line.substr(start);
    }
  }
  if (!tmp_->Write(line) || !tmp_->Write("\r\n")) {
    Log(1, "POP3-CLIENT ERROR faild write tmpfile.");
    return End();
  }
  return true;
}

bool TPop3Dialogue::MessageEnd() {
  bool closed = tmp_->Close();
  tmp_.reset();
  TDf df = TDf::Create(MailerDaemon(mail_), account_.Distnation, account_.Host, account_.Address);
  df.Id = capturedUid_.empty() ? uids_[index_] : capturedUid_;
  if (!closed ||
      mail_.Delivery().DeliverMessage(thread_, {df}, tmpPath_, false) != TSaveResult::kSaved) {
    Log(1, "POP3-CLIENT ERROR faild save tmpfile.");
    return End();
  }
  DropTmp();
  ++index_;
  return NextMessage();
}

void TPop3Dialogue::DecideDeletions() {
  const long long now = clock_();
  switch (account_.Action) {
    case TOneAutoMua::kFlush:
      // Flush marks the whole listing, including messages fetched in earlier sessions.
      delete_.assign(uids_.size(), true);
      return;
    case TOneAutoMua::kSync: {
      std::vector<std::string> local;
      // A mailbox that can't be listed completely deletes nothing: a copy
      // that is still there must never lose its server copy.
      if (!LocalUids(local)) return;
      std::unordered_set<std::string> held(local.begin(), local.end());
      for (size_t i = 0; i < uids_.size(); ++i) delete_[i] = !held.count(uids_[i]);
      return;
    }
    default:
      if (account_.Keep == 0) return;
      // With Keep 60 and a UID first seen at 1000, the message stays up to 4600 and is deleted
      // from 4601 on. Without a UID or a record its age is unknown, so it stays.
      for (size_t i = 0; i < uids_.size(); ++i) {
        if (uids_[i].empty()) continue;
        const TOneUidDb* record = store_.FindUid(uids_[i]);
        delete_[i] = record && now > record->FirstSeen + account_.Keep * 60LL;
      }
  }
}

bool TPop3Dialogue::LocalUids(std::vector<std::string>& out) const {
  TOneBox* box = mail_.GetBox(account_.Distnation);
  if (!box) return true;  // no mailbox of that name: nothing is held locally
  DIR* dir = ::opendir(box->Dir().c_str());
  if (!dir) return errno == ENOENT;  // a box never written to holds nothing
  bool complete = true;
  while (dirent* item = ::readdir(dir)) {
    std::string name = item->d_name;
    if (name.compare(0, 3, "DF_") != 0) continue;
    TDf df;
    // The name is passed without its "DF_" prefix. A file that vanished since it was listed is no
    // longer held and may be passed over; one that still exists but can't be read makes the list
    // incomplete, which stops the deletions of a sync.
    if (box->ReadDf(name.substr(3), df)) {
      out.push_back(df.Id);
      continue;
    }
    struct stat st;
    if (::stat((box->Dir() + name).c_str(), &st) == 0) complete = false;  // there but unread
  }
  ::closedir(dir);
  return complete;
}

bool TPop3Dialogue::NextDeletion() {
  while (index_ < delete_.size() && !delete_[index_]) ++index_;
  if (index_ < delete_.size()) {
    // Raised before sending, which turns the position into the message number and lets the next
    // call go on behind it: position 0 sends "DELE 1".
    ++index_;
    return Send(Format("DELE %zu", index_)) || End();
  }
  // A POP3 server removes the marked messages only on QUIT, so this is sent even when nothing was
  // marked and ends each successful session.
  state_ = TState::kQuit;
  return Send("QUIT") || End();
}

}  // namespace pelmar
