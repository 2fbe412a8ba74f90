// Recipient groups of an SMTP transaction.
#include "smtpd/rcpt.h"

#include <cctype>

namespace pelmar {

// Sorts the accepted addresses of a transaction into envelope groups. AddRcpt takes the group key
// from RcptDomainOf and scans the groups in order, so they stay in the order of their first
// address; duplicates are kept and counted.
std::optional<std::string> RcptDomainOf(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string domain(address.substr(at + 1));
  for (char& c : domain) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return domain;
}

TRcptList::TRcptList(std::function<bool(std::string_view)> isLocal)
    : isLocal_(std::move(isLocal)) {}

void TRcptList::AddRcpt(const std::string& address) {
  std::optional<std::string> domain = RcptDomainOf(address);
  ++addresses_;
  bool local = isLocal_ && isLocal_(address);
  if (!local && domain) {
    for (TOneRcpt& group : groups_) {
      // The 51st address of one domain finds its group at 50 and starts a second group.
      if (!group.Local && group.RcptDomain == domain && group.RcptCount < kMaxGroup) {
        group.Text += ';';
        group.Text += address;
        ++group.RcptCount;
        return;
      }
    }
  }
  groups_.push_back(TOneRcpt{address, std::move(domain), 1, local});
}

std::string TRcptList::RcptText(int index) const {
  if (index < 0 || index >= Count()) return {};
  return groups_[index].Text;
}

}  // namespace pelmar
