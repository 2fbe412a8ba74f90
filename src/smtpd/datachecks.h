// The checks a received message passes between the end of its data and its
// delivery: mail authentication first (its results added to the header),
// then the filters, then local delivery. The reply to DATA comes only after
// them (and after the message is committed).
//
//   TReceivedMessage(path): the message in its temporary file. Load() reads
//     its header (at most kMaxHeader bytes; false for a longer one or a file
//     that can't be read, which no check can then look at); Body(sink)
//     streams the body in pieces. AddField(text) puts a whole field (with
//     its CR LF) on top of the header, the last added first;
//     RemoveField(i) drops field i of Fields(). Commit(tmp) writes the
//     changed message to a spool file of `tmp` (nothing when unchanged);
//     Path() is where delivery takes the message from afterwards, and what
//     a later Load and Body read, so that each check sees the message as
//     the checks before it left it. The spool goes back to `tmp` with the
//     object, which the allocator must outlive.
//   Changes of a filter, on the header as it stands (Current(): the raw
//     fields, each with its CR LF, every change so far applied): AppendField
//     at the end, InsertField at a position, ReplaceField (an empty text
//     deletes the field), ReplaceBody. The envelope a check changed
//     (ChangeSender, ChangeRecipients: each recipient on its own) is what
//     delivery uses; none while no check changed it.
//   TDataCheck::Check(facts, sender, recipients, message): a verdict on the
//     message; kAccept lets it go on to the next check, and so does
//     kQuarantine (the message is held once every check is done, with the
//     Reason given); kDiscard takes the message and stores it nowhere.
//     Summary(): what the check did to the last message in a few words, for
//     the one log line of each message (empty: nothing to tell).
//   TDataChecks::Run: the checks in the order added, up to the first that
//     neither accepts nor quarantines; `summary` gets "name=what" of each
//     check that told something.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailauth/headerfields.h"
#include "smtpd/sessionchecks.h"

namespace pelmar {

class TTmp;

enum class TDataVerdict { kAccept, kReject, kTempFail, kDiscard, kQuarantine };

struct TDataOutcome {
  TDataVerdict Verdict = TDataVerdict::kAccept;
  std::string Reply;   // for a refusal: the whole reply (lines joined by CR LF)
  std::string Reason;  // for a quarantine
};

class TReceivedMessage {
 public:
  static constexpr size_t kMaxHeader = 1 << 20;
  explicit TReceivedMessage(std::string path) : path_(std::move(path)) {}
  ~TReceivedMessage();
  TReceivedMessage(const TReceivedMessage&) = delete;
  TReceivedMessage& operator=(const TReceivedMessage&) = delete;

  bool Load();
  const std::string& Header() const { return header_; }
  const std::vector<TRawField>& Fields() const { return fields_; }
  bool Body(const std::function<void(std::string_view)>& sink) const;
  void AddField(std::string text) { added_.push_back(std::move(text)); }
  void RemoveField(size_t index) { removed_.push_back(index); }
  bool Commit(TTmp& tmp);
  const std::string& Path() const { return rewritten_.empty() ? path_ : rewritten_; }

  const std::vector<std::string>& Current();
  void AppendField(std::string raw);
  void InsertField(size_t position, std::string raw);
  void ReplaceField(size_t position, std::string raw);
  void ReplaceBody(std::string body);
  void ChangeSender(std::string sender) { sender_ = std::move(sender); }
  void ChangeRecipients(std::vector<std::string> recipients) {
    recipients_ = std::move(recipients);
  }
  const std::optional<std::string>& ChangedSender() const { return sender_; }
  const std::optional<std::vector<std::string>>& ChangedRecipients() const { return recipients_; }

 private:
  bool Changed() const;
  std::string HeaderText() const;
  void DropRewritten();
  std::string path_;
  std::string rewritten_;
  TTmp* spools_ = nullptr;  // the allocator of rewritten_
  std::string header_;
  size_t bodyOffset_ = 0;
  std::vector<TRawField> fields_;
  std::vector<std::string> added_;
  std::vector<size_t> removed_;
  // The header fields as a filter sees and changes them; none before.
  std::optional<std::vector<std::string>> current_;
  bool edited_ = false;              // a filter changed them
  std::optional<std::string> body_;  // a replaced body
  std::optional<std::string> sender_;
  std::optional<std::vector<std::string>> recipients_;
};

class TDataCheck {
 public:
  virtual ~TDataCheck() = default;
  virtual TDataOutcome Check(const TSessionFacts& facts, const std::string& sender,
                             const std::vector<std::string>& recipients,
                             TReceivedMessage& message) = 0;
  virtual std::string Name() const { return {}; }
  virtual std::string Summary() const { return {}; }
};

class TDataChecks {
 public:
  void Add(std::shared_ptr<TDataCheck> check) { checks_.push_back(std::move(check)); }
  bool Empty() const { return checks_.empty(); }
  TDataOutcome Run(const TSessionFacts& facts, const std::string& sender,
                   const std::vector<std::string>& recipients, TReceivedMessage& message,
                   std::string* summary = nullptr);

 private:
  std::vector<std::shared_ptr<TDataCheck>> checks_;
};

}  // namespace pelmar
