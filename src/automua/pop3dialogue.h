// TPop3Dialogue: the client side of one POP3 session against a remote
// account, fed one received line at a time. It logs in (USER, PASS), lists
// the messages (UIDL, or LIST when the server refuses UIDL), retrieves each
// message whose UID the account's store does not hold yet into a temporary
// file and hands it to local delivery unstamped (all copies committed or
// none), deletes on the server what the account's action says (keep for a
// number of minutes, sync with the local mailbox, flush), and quits.
//
//   OnLine(line): one line from the server without its line end; false when
//     the session is over (after the QUIT reply, or on any failure, which
//     never sends QUIT: the server then keeps every message).
//   Result(): 1 once the server answered QUIT positively, else 0.
//   Listed(): the UIDs of this session's listing (what the server holds),
//     which the caller keeps in the store after a successful session.
//
// With a TLS start function, the client asks CAPA after the greeting and
// starts TLS with STLS when the server lists it, before USER; a server that
// offered STLS and then refuses it, or a failed handshake, ends the session,
// so the password never goes in clear to a server that offered TLS. Nor does
// it go in clear to a server that does not offer it (a middlebox may have
// removed the offer), unless the account's PlainLogin allows it: the
// session then ends before USER.
// TlsRunning() marks a connection under TLS from its first byte.
//
// Bounds on what the server sends: at most kMaxListed listing lines (a
// longer listing ends the session before anything is retrieved); lines are
// bounded by the socket's line limit; messages are spooled to disk, never
// held in memory.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/lifetime.h"

namespace pelmar {

class TMail;
class TOneLog;
class TTmpFile;
class TUidDbList;

struct TPop3Account {
  std::string User;
  std::string Pass;
  std::string Distnation;
  int Action = 0;       // TOneAutoMua::kKeep, kSync, kFlush
  int Keep = 0;         // minutes
  std::string Host;     // recorded as the stored copies' Host
  std::string Address;  // the server address connected to
  int Port = 110;
  bool PlainLogin = false;  // USER/PASS may go in clear (loopback, or named in the settings)
};

class TPop3Dialogue {
 public:
  static constexpr int kMaxListed = 500;
  // Shown in the trace instead of the password.
  static constexpr const char* kPassMask = "PASS ********";

  // Sends one command (CR LF is added); `shown` is what the trace shows.
  using TSend = std::function<bool(const std::string& text, const std::string& shown)>;
  // Seconds since 1970.
  using TClock = std::function<long long()>;
  // The client handshake after STLS; false when it failed.
  using TStartTls = std::function<bool()>;

  TPop3Dialogue(TMail& mail, TOneLog& log, unsigned thread, const TLifetime* alive,
                TPop3Account account, TUidDbList& store, TSend send, TClock clock,
                TStartTls startTls = {});
  ~TPop3Dialogue();
  TPop3Dialogue(const TPop3Dialogue&) = delete;
  TPop3Dialogue& operator=(const TPop3Dialogue&) = delete;

  bool OnLine(const std::string& line);
  void TlsRunning() { tls_ = true; }
  int Result() const { return result_; }
  const std::vector<std::string>& Listed() const { return uids_; }
  // "address[:port] (User:user)" as the log lines show the peer.
  std::string Peer() const;

 private:
  enum class TState {
    kGreeting,
    kCapa,
    kCapaListing,
    kStls,
    kUser,
    kPass,
    kUidl,
    kUidlListing,
    kList,
    kListListing,
    kRetr,
    kMessage,
    kDele,
    kQuit,
    kDone
  };

  bool Reply(bool positive);
  bool CapaLine(const std::string& line);
  bool AfterStls(bool positive);
  bool SendUser();
  bool ListingLine(const std::string& line);
  bool ListingEnd();
  bool MessageLine(const std::string& line);
  bool MessageEnd();
  bool NextMessage();
  void DecideDeletions();
  // The UIDs of every message the destination mailbox holds; false when the
  // mailbox could not be listed completely.
  bool LocalUids(std::vector<std::string>& out) const;
  bool NextDeletion();
  bool Send(const std::string& text) { return send_(text, text); }
  bool End();
  void DropTmp();
  void Log(int level, const std::string& text);

  TMail& mail_;
  TOneLog& log_;
  unsigned thread_;
  const TLifetime* alive_;
  TPop3Account account_;
  TUidDbList& store_;
  TSend send_;
  TClock clock_;
  TStartTls startTls_;
  bool tls_ = false;
  bool stlsOffered_ = false;

  TState state_ = TState::kGreeting;
  int result_ = 0;
  std::vector<std::string> uids_;  // one per listed message; empty under LIST
  std::vector<bool> fetch_;
  std::vector<bool> delete_;
  size_t index_ = 0;
  bool inHeader_ = true;
  std::string capturedUid_;
  std::unique_ptr<TTmpFile> tmp_;
  std::string tmpPath_;
};

}  // namespace pelmar
