// `TMilterCheck`: one mail filter as a check of an SMTP session, from the
// connection to the end of each message, on one connection to the filter.
//
// The filter hears the connection, HELO, MAIL and each RCPT as they come,
// and the message (DATA, its header fields, its body in pieces, the end)
// when its data is complete, each stage with the macros of that stage
// ({daemon_name}, {client_addr}, {auth_authen}, i, j, ...). What it answers:
//   continue: the next stage; accept: nothing more for this message (or
//     for the session, when said at the connection or HELO); reject and
//     tempfail: the command is refused (a recipient alone at RCPT, the
//     message at its end), with the filter's reply when it gave one;
//     discard: the message is taken and thrown away; quarantine: it is
//     held in the queue.
// The changes it asks for at the end of the message are applied to the
// message in the order given, once its final answer came, so that a
// filter failing half-way changes nothing.
// A filter that can't be reached, does not answer within its time-out or
// breaks the protocol has failed for the rest of the session: with the
// failure mode tempfail every command it would have seen is answered 451
// ("451 4.7.1 Service unavailable - try again later"); with accept the
// session goes on without it. Either is logged once per session.
//
//   AddMilterChecks(mail, session, data): one check per filter of the
//     settings, in both lists (invalid entries were logged when mail.conf
//     was read and are left out).
//   MilterAddresses(option): the filters of the settings.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "foundation/lifetime.h"
#include "milter/milter.h"
#include "milter/milteraddress.h"
#include "smtpd/datachecks.h"
#include "smtpd/sessionchecks.h"

namespace pelmar {

class TMail;
class TOneLog;
struct TMailOption;
class TReceivedMessage;

class TMilterCheck : public TSessionCheck, public TDataCheck {
 public:
  TMilterCheck(TMail& mail, TMilterAddress endpoint);
  ~TMilterCheck() override;

  TSessionVerdict Connect(const TSessionFacts& facts) override;
  TSessionVerdict Helo(const TSessionFacts& facts) override;
  TSessionVerdict Mail(const TSessionFacts& facts, const std::string& sender) override;
  TSessionVerdict Rcpt(const TSessionFacts& facts, const std::string& rcpt) override;
  void Reset() override;

  TDataOutcome Check(const TSessionFacts& facts, const std::string& sender,
                     const std::vector<std::string>& recipients,
                     TReceivedMessage& message) override;
  std::string Name() const override { return endpoint_.Name; }
  std::string Summary() const override { return summary_; }

 private:
  // The answer of a stage as the session's verdict; `message` for the
  // stages of one message (an accept there ends only the message).
  TSessionVerdict Take(const TMilterResult& result, bool message);
  TSessionVerdict Failed(const std::string& why);
  TDataOutcome Message(const TSessionFacts& facts, const std::vector<std::string>& recipients,
                       TReceivedMessage& message);
  TMilterResult SendMessage(const TSessionFacts& facts, TReceivedMessage& message);
  bool Apply(const std::vector<TMilterChange>& changes, const std::vector<std::string>& recipients,
             TReceivedMessage& message, TDataOutcome& outcome);
  TMacros ConnectMacros(const TSessionFacts& facts) const;
  bool Skipped() const { return sessionDone_ || messageDone_ || milter_ == nullptr; }

  TMail& mail_;
  TMilterAddress endpoint_;
  int timeout_;
  TLifetime* alive_;
  TOneLog* log_;
  std::string version_;
  std::unique_ptr<TMilter> milter_;
  bool failed_ = false;       // failed for the session
  bool sessionDone_ = false;  // accepted the session
  bool messageDone_ = false;  // accepted or discarded the open message
  bool inMessage_ = false;    // the filter heard a MAIL not yet ended
  std::string summary_;
};

std::vector<TMilterAddress> MilterAddresses(const TMailOption& option);
void AddMilterChecks(TMail& mail, TSessionChecks& session, TDataChecks& data);

}  // namespace pelmar
