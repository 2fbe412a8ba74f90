// `TRcptList`: the recipients of one SMTP transaction, grouped so that each
// group becomes one envelope record and one stored copy.
//
//   AddRcpt(address): a non-local address with an '@' joins the first
//     non-local group of the same domain (compared in upper case) that has
//     fewer than kMaxGroup addresses; any other address (local ones always)
//     starts a group of its own.
//   RcptText(i): the addresses of group i joined by ";" (empty past the end).
//   AddressCount(): the addresses added, in all groups.
// The list asks its `isLocal` predicate (the engine's IsLocalDomain) which
// addresses are local. Nothing here fails.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

struct TOneRcpt {
  std::string Text;                       // addresses joined by ";"
  std::optional<std::string> RcptDomain;  // upper-case text after the last '@'
  int RcptCount = 0;
  bool Local = false;
};

class TRcptList {
 public:
  // At most this many addresses share one group (one queued copy).
  static constexpr int kMaxGroup = 50;

  explicit TRcptList(std::function<bool(std::string_view)> isLocal);

  void AddRcpt(const std::string& address);
  std::string RcptText(int index) const;
  int Count() const { return static_cast<int>(groups_.size()); }
  int AddressCount() const { return addresses_; }
  const TOneRcpt& Group(int index) const { return groups_[index]; }

 private:
  std::function<bool(std::string_view)> isLocal_;
  std::vector<TOneRcpt> groups_;
  int addresses_ = 0;
};

// The upper-case text after the address's last '@'; none without one.
std::optional<std::string> RcptDomainOf(std::string_view address);

}  // namespace pelmar
