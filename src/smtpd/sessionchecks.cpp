// The checks of the SMTP dialogue. See sessionchecks.h.
#include "smtpd/sessionchecks.h"

namespace pelmar {

namespace {

template <typename TAsk>
TSessionVerdict FirstRefusal(const std::vector<std::shared_ptr<TSessionCheck>>& checks, TAsk ask) {
  for (const auto& check : checks) {
    TSessionVerdict verdict = ask(*check);
    if (verdict.Refused) return verdict;
  }
  return {};
}

}  // namespace

TSessionVerdict TSessionChecks::Helo(const TSessionFacts& facts) {
  return FirstRefusal(checks_, [&](TSessionCheck& c) { return c.Helo(facts); });
}

TSessionVerdict TSessionChecks::Mail(const TSessionFacts& facts, const std::string& sender) {
  return FirstRefusal(checks_, [&](TSessionCheck& c) { return c.Mail(facts, sender); });
}

TSessionVerdict TSessionChecks::Rcpt(const TSessionFacts& facts, const std::string& recipient) {
  return FirstRefusal(checks_, [&](TSessionCheck& c) { return c.Rcpt(facts, recipient); });
}

void TSessionChecks::Reset() {
  for (const auto& check : checks_) check->Reset();
}

}  // namespace pelmar
