// TSmtpClient: hands one queued message to one server address. A client
// worker (`TClientWorker`): it connects, runs the SMTP dialogue
// (`TSmtpDialogue`) on its own thread and reports one outcome through a
// `TClientResult`: 1 done (delivered, refused recipients returned to the
// sender), 2 failed for now (next address or a later attempt).
//
//   Start(address, port, mailFile, df, password, user, auth): starts the
//     connect and the worker thread; false when it can't be started (the
//     caller then deletes the client). On success the worker belongs to its
//     thread: the caller releases its std::unique_ptr.
//   TClientResult::Wait(): blocks until the client has ended and gives its
//     result; every client ends (connect limit of 15 s, line time-out, the
//     alive flag), so the wait ends too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/lifetime.h"
#include "net/clientworker.h"
#include "net/tls.h"
#include "queue/smtpdialogue.h"
#include "queue/tlspolicy.h"
#include "store/mailbox.h"

namespace pelmar {

class TMail;
class TOneLog;

// The hand-over of further queued messages over a client's open connection.
// After each message the receiver took, the client offers its connection
// (Offer) and waits (Take, at most `maxMs` and while the servers run); the
// queue gives it the next message for the same route (Give) or lets it go
// (Release). The client then sends RSET and that message, or QUIT. The
// entry of an offered message is the queue's to remove, once it has given
// the next one or let the connection go.
class TSmtpReuse {
 public:
  struct TMessage {
    std::string MailFile;
    TDf Df;
    std::shared_ptr<TClientResult> Result;  // this message's own outcome
    std::function<void()> OnDelivered;
  };

  // `finishing`: the client's flag for its last waits (see FinishingFlag).
  explicit TSmtpReuse(std::shared_ptr<TLifetime> finishing) : finishing_(std::move(finishing)) {}

  void Offer();
  std::optional<TMessage> Take(const TLifetime* alive, int maxMs);
  // Whether the client waits for a message now.
  bool Offered() const;
  // Whether the client offered the connection after its last message
  // (waiting still, or given up waiting): that message's entry is then the
  // queue's to remove.
  bool LeftToQueue() const;
  // False when the client no longer waits (the message was not handed over).
  bool Give(TMessage message);
  void Release();
  TLifetime& Finishing() { return *finishing_; }

 private:
  enum class TState { kBusy, kOffered, kGiven, kReleased };
  mutable std::mutex lock_;
  std::condition_variable changed_;
  TState state_ = TState::kBusy;
  std::optional<TMessage> next_;
  std::shared_ptr<TLifetime> finishing_;
};

class TSmtpClient : public TClientWorker, private TSmtpLink {
 public:
  TSmtpClient(TLifetime* alive, TMail& mail, int timeout, std::shared_ptr<TClientResult> result,
              TSocketThreadBase* owner, unsigned threadId, TOneLog& log, std::string remoteName);
  ~TSmtpClient() override;

  bool Start(const std::string& address, int port, const std::string& mailFile, const TDf& df,
             const std::string& password, const std::string& user, bool auth);
  // A smart host: its certificate must be valid for `name`, or nothing is
  // sent. Without, TLS is opportunistic (the check result is only logged).
  void VerifyAs(const std::string& name) { tlsPeer_ = {name, true}; }
  // An exchanger that publishes TLS (kDane, kPkix): nothing goes in clear,
  // and its certificate must match the usable TLSA records, when there are
  // any, or be valid for its name (kPkix). With StsTesting, TLS stays
  // opportunistic and the check against its name is only logged.
  void ApplyPolicy(TTlsPolicy policy);
  // No STARTTLS (an exchanger whose handshake failed before).
  void WithoutTls() { withoutTls_ = true; }
  // Called on the client's thread when an opportunistic handshake failed.
  void OnTlsFailed(std::function<void()> action) { onTlsFailed_ = std::move(action); }
  // Port 465 of a smart host speaks TLS from the first byte.
  static constexpr int kSmtpsPort = 465;
  // What removes the message's queue entry once it needs no further attempt
  // (taken by the receiver, or every recipient returned): done on the
  // client's thread as soon as what follows (QUIT) is sent, before the next
  // reply is read and before the outcome is handed over. A message whose
  // connection is offered for another is removed by the queue instead (see
  // TSmtpReuse), so the removal overlaps the next message's transfer.
  void OnDelivered(std::function<void()> action) { onDelivered_ = std::move(action); }
  // The flag the waits for the receiver's last replies watch once the
  // message is out (they outlast a stop); the caller clears it to end them.
  std::shared_ptr<TLifetime> FinishingFlag() const { return finishing_; }
  // Lets the connection carry further messages through `reuse`.
  void ReuseWith(std::shared_ptr<TSmtpReuse> reuse) { reuse_ = std::move(reuse); }

  std::unique_ptr<TSocketThread> NewSession() override;
  void Cleanup() override;
  bool OnConnect() override;
  bool Step() override;

 private:
  // The message is out: what is left of the dialogue runs even while the
  // servers stop.
  bool Finishing() const;
  // After the handshake: whether the certificate passes the exchanger's
  // policy; notes the protection for the delivery's log line.
  bool Authenticated();
  // TSmtpLink
  bool SendLine(const std::string& line, const std::string& shown) override;
  bool SendGroup(const std::vector<TSmtpLine>& lines) override;
  bool SendMessage() override;
  bool MakeReturnMail(const std::vector<std::string>& transcript, std::string& path) override;
  bool SendReturnMail(const std::string& path) override;
  void Settled() override;
  void Log(int level, const std::string& text) override;
  bool TlsAvailable() const override;
  bool StartTls() override;
  std::string Protection() const override { return protection_; }
  bool NextMessage(TSmtpEnvelope& envelope) override;

  std::string Peer() const override;

  TMail& mail_;
  std::string remoteName_;
  TDf df_;
  std::string mailFile_;
  std::string serverAddr_;
  int port_ = 0;
  TTlsPeer tlsPeer_;
  bool withoutTls_ = false;
  TTlsPolicy policy_;
  std::string protection_ = "none";
  std::function<void()> onTlsFailed_;
  std::unique_ptr<TSmtpDialogue> dialogue_;
  std::function<void()> onDelivered_;
  bool settled_ = false;  // onDelivered_ is due
  std::shared_ptr<TLifetime> finishing_ = std::make_shared<TLifetime>();
  std::shared_ptr<TSmtpReuse> reuse_;
};

}  // namespace pelmar
