// The checks of the SMTP dialogue. See sessionchecks.h.
#include "smtpd/sessionchecks.h"

namespace pelmar {

// Asks the session checks in turn and makes one verdict of their answers. The four stage methods
// give FirstRefusal a lambda that calls the method of the same name on each check; a discard met
// on the way is kept in discarding_, apart from the returned verdict, until Reset.
std::string DefaultReply(bool temporary) {
  return temporary ? "451 4.7.1 Service unavailable - try again later"
                   : "550 5.7.1 Command rejected";
}

template <typename TAsk>
TSessionVerdict TSessionChecks::FirstRefusal(TAsk ask) {
  for (const auto& check : checks_) {
    TSessionVerdict verdict = ask(*check);
    if (verdict.Refused) return verdict;
    if (verdict.Discard) discarding_ = true;
  }
  // Empty even after a discard: the command goes on, and Discarding() alone tells of it.
  return {};
}

TSessionVerdict TSessionChecks::Connect(const TSessionFacts& facts) {
  return FirstRefusal([&](TSessionCheck& c) { return c.Connect(facts); });
}

TSessionVerdict TSessionChecks::Helo(const TSessionFacts& facts) {
  return FirstRefusal([&](TSessionCheck& c) { return c.Helo(facts); });
}

TSessionVerdict TSessionChecks::Mail(const TSessionFacts& facts, const std::string& sender) {
  return FirstRefusal([&](TSessionCheck& c) { return c.Mail(facts, sender); });
}

TSessionVerdict TSessionChecks::Rcpt(const TSessionFacts& facts, const std::string& recipient) {
  return FirstRefusal([&](TSessionCheck& c) { return c.Rcpt(facts, recipient); });
}

void TSessionChecks::Reset() {
  discarding_ = false;
  for (const auto& check : checks_) check->Reset();
}

}  // namespace pelmar
