// DNS lists of sources and sender domains: blocklists (a positive weight)
// and allowlists (a negative one), asked through the system's own resolver.
//
// A list entry of the settings is "ZONE", optionally followed by
// "=PATTERN" (the answers that count, e.g. "127.0.0.[2..11]" or
// "127.0.1.[2;3]": each octet a number, a range "[N..M]" or a choice
// "[N;M;...]") and "*WEIGHT" (default 1; negative for an allowlist). Without
// a pattern any answer in 127.0.0.0/8 counts, except 127.255.255.0/24: those
// are how lists say they refused the question (asked through a public
// resolver, over a limit), never a listing. An answer outside 127.0.0.0/8 is
// no listing either (a resolver that invents addresses for names that do not
// exist).
//
//   ParseDnsList(text, error): the entry, or none with the reason.
//   AddressQuery(address, zone): "4.3.2.1.zone." for 1.2.3.4, the 32
//     nibbles in reverse for an IPv6 address.
//   DomainQuery(domain, zone): "domain.zone.".
//   Judge(list, answers): what the A answers of a query (network order) say.
//   TDnsListCheck::Score(queries): asks every list (one A question each, and
//     a TXT question for the text of a listing), adds up the weights of the
//     lists that list the name, and keeps the first listing of positive
//     weight for the reply. A list that refused the question is logged and
//     counts nothing; one that can't be asked counts nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/address.h"

namespace pelmar {

struct TDnsList {
  std::string Zone;  // ends without "."
  // Per octet, the values that count; empty: the default rule.
  std::array<std::vector<std::pair<int, int>>, 4> Pattern;
  bool HasPattern = false;
  int Weight = 1;
  std::string Text;  // as written in the settings
};

enum class TListAnswer { kNotListed, kListed, kRefused, kUnusable };

std::optional<TDnsList> ParseDnsList(std::string_view text, std::string& error);
std::string AddressQuery(const TAddress& address, const std::string& zone);
std::string DomainQuery(const std::string& domain, const std::string& zone);
TListAnswer Judge(const TDnsList& list, const std::vector<uint32_t>& answers);

struct TListing {
  std::string Zone;
  std::string Answer;  // the first answer, as text
  std::string Text;    // the list's TXT text, or empty
};

struct TListScore {
  int Score = 0;
  std::optional<TListing> Listed;  // the first listing of positive weight
  bool Allowed = false;            // some allowlist lists the name
};

class TDnsListCheck {
 public:
  // The A answers (network order) of a name; false when it could not be
  // asked. `Texts` the TXT strings of a name.
  using TAddresses = std::function<bool(const std::string& name, std::vector<uint32_t>& out)>;
  using TTexts = std::function<std::vector<std::string>(const std::string& name)>;
  using TLogLine = std::function<void(const std::string& text)>;

  TDnsListCheck(std::vector<TDnsList> lists, TAddresses addresses, TTexts texts, TLogLine log)
      : lists_(std::move(lists)),
        addresses_(std::move(addresses)),
        texts_(std::move(texts)),
        log_(std::move(log)) {}

  bool Empty() const { return lists_.empty(); }
  // `query` makes the name to ask of one list.
  TListScore Score(const std::function<std::string(const std::string& zone)>& query) const;

 private:
  std::vector<TDnsList> lists_;
  TAddresses addresses_;
  TTexts texts_;
  TLogLine log_;
};

}  // namespace pelmar
